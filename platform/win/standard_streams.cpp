/*
 * Keeps the original standard output as a private binary stream for the caller and points stdout
 * at stderr, so stray prints stay out of the protocol.
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

std::FILE *takeStandardStreamsForProtocol() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  // Text already buffered must leave before stdout is repointed.
  std::fflush(stdout);
  const int protocol = ::_dup(::_fileno(stdout));
  if (protocol < 0) return nullptr;
  if (::_dup2(::_fileno(stderr), ::_fileno(stdout)) != 0) {
    ::_close(protocol);
    return nullptr;
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  ::_setmode(protocol, _O_BINARY);
  std::FILE *out = ::_fdopen(protocol, "wb");
  if (!out) ::_close(protocol);
  return out;
}

} // namespace platform
