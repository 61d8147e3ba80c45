/*
 * Keeps a per-user lock file under an exclusive flock for as long as the object holds its
 * descriptor open. acquire opens the file, checks what it opened through that same descriptor and
 * then locks it; fd_ is set only on success, and the destructor closes it, which ends the lock. On
 * false, errno EEXIST with an empty failure_ means the lock is held elsewhere, while other codes
 * come with a message in failure_.
 */
#include "platform/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstanceLock::lockFilePath(const std::string &name) {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (runtime && *runtime) ? runtime : "/tmp";
  // For name "x" and user 1000 with XDG_RUNTIME_DIR unset this gives /tmp/pelora-x-1000.lock.
  return dir + "/pelora-" + name + "-" + std::to_string(::getuid()) + ".lock";
}

bool SingleInstanceLock::acquire(const std::string &name) {
  if (fd_ >= 0) return true;
  failure_.clear();
  const std::string path = lockFilePath(name);
  // Not through a link (in /tmp anyone can plant one), and never waiting in
  // the open (a FIFO would block until someone opens its other end).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // Takes the code by value because close and the string building may change errno before it is
  // set for the caller.
  const auto refuse = [&](int code, const std::string &why) {
    if (fd >= 0) ::close(fd);
    failure_ = "Cannot use the lock file " + path + ": " + why + ".\nRemove it and start again.";
    errno = code;
    return false;
  };
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP) return refuse(ELOOP, "it is a symbolic link");
    if (code == EISDIR) return refuse(EISDIR, "it is a folder");
    failure_ = "Cannot make the lock file " + path + ": " + std::strerror(code) +
               ".\nCheck that the folder exists and is writable (XDG_RUNTIME_DIR).";
    errno = code;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(errno, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR, "it is a folder");
  if (!S_ISREG(st.st_mode)) return refuse(EINVAL, "it is not a regular file");
  // Another user's file would let that user hold our lock.
  if (st.st_uid != ::getuid()) return refuse(EPERM, "it belongs to another user");
  int r;
  do
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      // Set after close, which may itself change errno.
      errno = EEXIST;
      return false;
    }
    return refuse(errno, std::string("it cannot be locked (") + std::strerror(errno) + ")");
  }
  fd_ = fd;
  errno = 0;
  return true;
}

} // namespace platform
