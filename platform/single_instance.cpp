/*
 * Takes a non-blocking exclusive flock() on a per-user file and keeps the descriptor open, since
 * closing it gives up the lock. The file itself stays on disk.
 */
#include "platform/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstanceLock::lockFilePath(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (runtime && *runtime) ? runtime : "/tmp";
  return dir + "/pelora-" + name + "-" + std::to_string(::getuid()) + ".lock";
}

bool SingleInstanceLock::acquire(const std::string& name) {
  // An object holds one lock at most: once it has one, a different name also returns true.
  if (fd_ >= 0) return true;
  const int fd = ::open(lockFilePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close(), which may change errno.
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    errno = held ? EEXIST : errno;
    return false;
  }
  fd_ = fd;
  errno = 0;
  return true;
}

} // namespace platform
