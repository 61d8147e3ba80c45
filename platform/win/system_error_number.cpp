#include "platform/system_error.h"
#include "platform/win/win_error.h"

#include <cerrno>
#include <windows.h>

namespace platform {

int systemErrorNumber(int code) {
  // The failed call's own Win32 code, when it is the one CODE was made from.
  const unsigned long last = win::lastWin32Error();
  if (last != 0 && win::errnoFor(last) == code) return static_cast<int>(last);
  // A code set by the engine itself (or by the C library): its usual Win32 code.
  switch (code) {
  case 0:
    return ERROR_SUCCESS;
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case EEXIST:
    return ERROR_ALREADY_EXISTS;
  case EACCES:
  case EPERM:
    return ERROR_ACCESS_DENIED;
  case ENOSPC:
    return ERROR_DISK_FULL;
  case ENOTDIR:
    return ERROR_DIRECTORY;
  case ENOTEMPTY:
    return ERROR_DIR_NOT_EMPTY;
  case EXDEV:
    return ERROR_NOT_SAME_DEVICE;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case EINVAL:
    return ERROR_INVALID_PARAMETER;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case ELOOP:
    return ERROR_CANT_RESOLVE_FILENAME;
  case ENOEXEC:
    return ERROR_BAD_EXE_FORMAT;
  default:
    return ERROR_GEN_FAILURE;
  }
}

} // namespace platform
