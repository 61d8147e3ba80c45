/*
 * Reads and writes errno directly, so a library call in between may replace the code.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

int lastSystemError() { return errno; }

void setLastSystemError(int code) { errno = code; }

std::string systemErrorText(int code) { return std::strerror(code); }

} // namespace platform
