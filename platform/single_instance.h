#pragma once
// A named lock that only one process of the user holds at a time: a named
// mutex of the session on Windows; elsewhere an flock() on a file in the
// user's runtime folder ($XDG_RUNTIME_DIR, else /tmp). The system releases it
// when the process dies, however it dies.
#include <cstdint>
#include <string>

namespace platform {

class SingleInstanceLock {
public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock &) = delete;
  SingleInstanceLock &operator=(const SingleInstanceLock &) = delete;

  // Takes the lock called NAME. False when another process holds it
  // (lastSystemError() is then EEXIST) or the lock file cannot be made.
  bool acquire(const std::string &name);

  // The lock file used for NAME (the mutex's name on Windows).
  static std::string lockFilePath(const std::string &name);

private:
  std::intptr_t fd_ = -1; // the lock file's descriptor, or the mutex's handle
};

} // namespace platform
