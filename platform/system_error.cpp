#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

int lastSystemError() { return errno; }

void setLastSystemError(int code) { errno = code; }

std::string systemErrorText(int code) { return std::strerror(code); }

bool isDiskFullError(int code) {
#ifdef EDQUOT // not on Windows, where a quota is a full disk (ENOSPC)
  if (code == EDQUOT) return true;
#endif
  return code == ENOSPC;
}

} // namespace platform
