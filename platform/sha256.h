#pragma once
// SHA-256 of downloads and local files, as 64 lowercase hex digits: libcrypto
// on POSIX systems, BCrypt on Windows.
#include "platform/file.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void update(const void *data, std::size_t size);
  // The digest of everything given so far; the hash starts over afterwards.
  std::string hexDigest();

private:
  // The digest of everything given so far; the hash starts over.
  void finish(unsigned char (&digest)[32]);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hashes on a thread of its own, so that hashing a download overlaps
// receiving and writing it. The caller keeps each piece's bytes unchanged
// until the piece is done (waitFor its ticket, or hexDigest).
class BackgroundSha256 {
public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256 &) = delete;
  BackgroundSha256 &operator=(const BackgroundSha256 &) = delete;
  // Queues a piece; returns its ticket (1, 2, ...).
  std::uint64_t add(const void *data, std::size_t size);
  // Returns once the piece with TICKET (and every one before it) is hashed.
  void waitFor(std::uint64_t ticket);
  // Waits for every piece, then the digest of them all.
  std::string hexDigest();

private:
  void run();
  Sha256 hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<const void *, std::size_t>> queue_;
  std::uint64_t added_ = 0, done_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

// The SHA-256 of the rest of the open FILE (read from its current position to
// its end); none when a read fails (errno kept).
std::optional<std::string> sha256OfFile(File &file);

} // namespace platform
