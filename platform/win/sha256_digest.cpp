#include "platform/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

namespace platform {

namespace {

// The algorithm provider, opened once for the process.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return handle;
}

BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!provider() || !BCRYPT_SUCCESS(::BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    // No SHA-256 in the system: every checksum would be wrong, so none is
    // ever reported as good.
    std::abort();
  }
  return hash;
}

} // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(new Impl) { impl_->hash = newHash(); }

Sha256::~Sha256() = default;

void Sha256::update(const void *data, std::size_t size) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (size > 0) {
    const ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    ::BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), n, 0);
    p += n;
    size -= n;
  }
}

void Sha256::finish(unsigned char (&digest)[32]) {
  ::BCryptFinishHash(impl_->hash, digest, sizeof digest, 0);
  ::BCryptDestroyHash(impl_->hash);
  impl_->hash = newHash();
}

} // namespace platform
