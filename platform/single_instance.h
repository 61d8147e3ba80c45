#pragma once
// A named lock that only one process of the user holds at a time: a named
// mutex of the session on Windows; elsewhere an flock() on a file in the
// user's runtime folder ($XDG_RUNTIME_DIR, else /tmp). The system releases it
// when the process dies, however it dies.
//
// The lock file must be a regular file of this user: a link (dangling or
// not), a folder, a FIFO or another user's file there is refused, never
// followed, waited on or taken as "no lock needed".
#include <cstdint>
#include <string>

namespace platform {

class SingleInstanceLock {
public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock &) = delete;
  SingleInstanceLock &operator=(const SingleInstanceLock &) = delete;

  // Takes the lock called NAME; never waits. False when another process
  // holds it (lastSystemError() is then EEXIST), or when the lock file cannot
  // be made or is not a regular file of this user (failureMessage() says
  // which and why).
  bool acquire(const std::string &name);

  // After a failed acquire other than EEXIST: what went wrong, naming the
  // lock file, with what the user can do about it.
  const std::string &failureMessage() const { return failure_; }

  // The lock file used for NAME (the mutex's name on Windows).
  static std::string lockFilePath(const std::string &name);

private:
  std::intptr_t fd_ = -1; // the lock file's descriptor, or the mutex's handle
  std::string failure_;
};

} // namespace platform
