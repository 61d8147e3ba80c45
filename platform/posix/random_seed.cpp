/*
 * Mixes eight bytes from /dev/urandom with a stack address and the process id.
 */
#include "platform/random_seed.h"

#include "platform/posix/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::uint64_t unpredictableSeed() {
  std::uint64_t seed = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (posix::readAll(fd, &seed, sizeof seed) != static_cast<ssize_t>(sizeof seed)) seed = 0;
    ::close(fd);
  }
  // The cast widens the process id before the shift, so id 1 becomes 0x100000000 and lands in the
  // upper half.
  return seed ^ reinterpret_cast<std::uintptr_t>(&seed) ^ static_cast<std::uint64_t>(::getpid()) << 32;
}

int processId() { return static_cast<int>(::getpid()); }

} // namespace platform
