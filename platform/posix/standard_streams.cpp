/*
 * Moves the original standard output to a stream of its own and points descriptor 1 at standard
 * error.
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::FILE *takeStandardStreamsForProtocol() {
  // Text still buffered would otherwise come out on standard error.
  std::fflush(stdout);
  const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol < 0) return nullptr;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(protocol);
    return nullptr;
  }
  std::FILE *out = ::fdopen(protocol, "wb");
  if (!out) ::close(protocol);
  return out;
}

} // namespace platform
