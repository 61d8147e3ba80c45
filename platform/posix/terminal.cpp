/*
 * Queries a stream's terminal through its file descriptor.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool isTerminal(std::FILE *stream) { return ::isatty(::fileno(stream)) != 0; }

void writeStandardStreamsAsIs() {}

int terminalColumns(std::FILE *stream) {
  winsize size{};
  // A pipe or regular file fails here, so 0 means the width is unknown.
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

} // namespace platform
