/*
 * Hashes bytes with libcrypto, either directly or on a worker thread fed through a queue. add()
 * stores a pointer and size and returns the running count as a ticket; run() hashes the pieces in
 * that order and raises done_, which waitFor() compares with the ticket. One mutex guards the
 * queue and counters, and one condition variable signals both new and finished work.
 */
#include "platform/sha256.h"

// The plain SHA-256 functions rather than the EVP interface: EVP would start
// OpenSSL's providers and configuration (some MiB of resident pages) for one
// digest; these run the same assembly and need no start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace platform {

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(new Impl) { SHA256_Init(&impl_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(const void *data, std::size_t size) {
  if (size > 0) SHA256_Update(&impl_->ctx, data, size);
}

std::string Sha256::hexDigest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &impl_->ctx);
  SHA256_Init(&impl_->ctx);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// thread_ is declared last, so the members run() uses exist before it starts.
BackgroundSha256::BackgroundSha256() : thread_([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pieces still queued are hashed before the thread ends, so their bytes must stay valid until
    // join() returns.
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
    // Hashing runs unlocked so that add() need not wait for it; the piece counts as done only
    // afterwards.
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
  // The mutex does not cover hash_: the worker leaves it alone here only while no other thread
  // adds pieces.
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
