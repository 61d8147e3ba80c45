/*
 * Tells whether a stream is a terminal and how wide its window is, and stops the C runtime from
 * expanding newlines on output.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

bool isTerminal(std::FILE *stream) { return ::_isatty(::_fileno(stream)) != 0; }

void writeStandardStreamsAsIs() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

int terminalColumns(std::FILE *stream) {
  const intptr_t h = ::_get_osfhandle(::_fileno(stream));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (h == -1 || !::GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(h), &info)) return 0;
  // Both edges are inclusive: Left 0 and Right 79 make 80 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

} // namespace platform
