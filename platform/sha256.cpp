/*
 * Computes SHA-256 digests, either in the caller's thread or on a worker thread fed through a
 * queue. add numbers the pieces from 1 and run finishes them in that order, so waitFor returns
 * once the ticket's piece and those before it are hashed. The queue holds pointers, not copies: a
 * buffer must stay unchanged until its ticket is done.
 */
#include "platform/sha256.h"

#include <vector>

namespace platform {

std::string Sha256::hexDigest() {
  unsigned char digest[32];
  finish(digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    // Byte 0xa5 gives "a", then "5".
    out += hex[byte >> 4];
    out += hex[byte & 15];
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
    // Hashing runs unlocked so that add can queue more meanwhile; the piece leaves the queue only
    // once hashed.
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
  // The worker is idle once the last ticket is done, so hash_ needs no lock here, provided no add
  // runs at the same time.
  return hash_.hexDigest();
}

std::optional<std::string> sha256OfFile(File &file) {
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::int64_t n = file.read(buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hash.hexDigest();
}

} // namespace platform
