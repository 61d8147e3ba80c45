#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace platform {

struct Sha256::Impl {
  EVP_MD_CTX *ctx = nullptr;
};

Sha256::Sha256() : impl_(new Impl) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void *data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &length);
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

BackgroundSha256::BackgroundSha256() : thread_([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundSha256::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return; // ending, nothing left
    const auto piece = queue_.front();
    lock.unlock();
    hash_.update(piece.first, piece.second);
    lock.lock();
    queue_.pop_front();
    ++done_;
    changed_.notify_all();
  }
}

std::uint64_t BackgroundSha256::add(const void *data, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.emplace_back(data, size);
  const std::uint64_t ticket = ++added_;
  changed_.notify_all();
  return ticket;
}

void BackgroundSha256::waitFor(std::uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return done_ >= ticket; });
}

std::string BackgroundSha256::hexDigest() {
  std::uint64_t last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = added_;
  }
  waitFor(last);
  return hash_.hexDigest();
}

std::optional<std::string> sha256OfFile(int fd) {
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hash.hexDigest();
}

} // namespace platform
