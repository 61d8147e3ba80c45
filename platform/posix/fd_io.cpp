#include "platform/posix/fd_io.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace platform::posix {

namespace {

// A count the result can hold; larger buffers are refused before any byte
// moves.
bool countFits(std::size_t n) {
  if (n <= static_cast<std::size_t>(SSIZE_MAX)) return true;
  errno = EINVAL;
  return false;
}

} // namespace

ssize_t readSome(int fd, void *buffer, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t writeSome(int fd, const void *data, std::size_t n) {
  for (;;) {
    const ssize_t w = ::write(fd, data, n);
    if (w == 0 && n > 0) { // nothing taken: see fd_io.h
      errno = ENOSPC;
      return -1;
    }
    if (w >= 0 || errno != EINTR) return w;
  }
}

ssize_t readAll(int fd, void *buffer, std::size_t n) {
  if (!countFits(n)) return -1;
  char *to = static_cast<char *>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = readSome(fd, to + done, n - done);
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

ssize_t preadAll(int fd, void *buffer, std::size_t n, std::uint64_t offset) {
  if (!countFits(n)) return -1;
  char *to = static_cast<char *>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, to + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool writeAll(int fd, const void *data, std::size_t n) {
  const char *from = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = writeSome(fd, from, n);
    if (w < 0) return false;
    from += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool pwriteAll(int fd, const void *data, std::size_t n, std::uint64_t offset) {
  const char *from = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, from, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) { // nothing taken: see fd_io.h
      errno = ENOSPC;
      return false;
    }
    from += w;
    offset += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

} // namespace platform::posix
