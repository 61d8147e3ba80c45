#include "platform/sha256.h"

// The plain SHA-256 functions rather than the EVP interface: EVP would start
// OpenSSL's providers and configuration (some MiB of resident pages) for one
// digest; these run the same assembly and need no start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace platform {

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(new Impl) { SHA256_Init(&impl_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(const void *data, std::size_t size) {
  if (size > 0) SHA256_Update(&impl_->ctx, data, size);
}

void Sha256::finish(unsigned char (&digest)[32]) {
  static_assert(SHA256_DIGEST_LENGTH == 32, "SHA-256 digests are 32 bytes");
  SHA256_Final(digest, &impl_->ctx);
  SHA256_Init(&impl_->ctx);
}

} // namespace platform
