#pragma once
// Reads and writes on POSIX descriptors, in one place: each retries a call
// that a signal interrupted (EINTR) and, where it moves a whole buffer, a
// short transfer. A write that moves no byte of a non-empty buffer fails with
// ENOSPC instead of being tried again: nothing says a second try would move
// more, so a retry could spin for ever, and a device that takes no byte
// without naming an error has no room left, which is what ENOSPC tells the
// caller (and the player: a full disk, not a broken one, as EIO would say).
// Every failure returns -1 or false and leaves the reason in errno. A write
// to a pipe or socket whose reader is gone raises SIGPIPE unless the caller
// blocks or ignores it (as ChildProcess::write does).
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace platform::posix {

// One read of up to N bytes: the count, 0 at the end, or -1.
ssize_t readSome(int fd, void *buffer, std::size_t n);
// One write of up to N bytes: the count (at least 1 when N is not 0), or -1.
ssize_t writeSome(int fd, const void *data, std::size_t n);

// Reads N bytes, fewer only at the end: the count, or -1 (what was read
// before the failure is lost to the caller).
ssize_t readAll(int fd, void *buffer, std::size_t n);
// The same at OFFSET, leaving the descriptor's position alone.
ssize_t preadAll(int fd, void *buffer, std::size_t n, std::uint64_t offset);

// Writes all N bytes; false when any could not be written.
bool writeAll(int fd, const void *data, std::size_t n);
// The same at OFFSET, leaving the descriptor's position alone.
bool pwriteAll(int fd, const void *data, std::size_t n, std::uint64_t offset);

} // namespace platform::posix
