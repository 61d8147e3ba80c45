/*
 * Turns Win32 and NTSTATUS failures into errno values and remembers the raw Win32 code per thread.
 * The failure helpers all end in failWith, which sets both, so the two describe the same failure.
 */
#include "platform/win/win_error.h"

#include <cerrno>
#include <windows.h>

#include <winternl.h>

namespace platform::win {

namespace {
thread_local unsigned long lastCode = 0;
}

int errnoFor(unsigned long code) {
  switch (code) {
  case ERROR_SUCCESS:
    return 0;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_PATHNAME:
  case ERROR_MOD_NOT_FOUND:
    return ENOENT;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_WRITE_PROTECT:
    return EACCES;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_DIRECTORY:
    return ENOTDIR;
  case ERROR_DIR_NOT_EMPTY:
    return ENOTEMPTY;
  case ERROR_NOT_SAME_DEVICE:
    return EXDEV;
  case ERROR_INVALID_HANDLE:
    return EBADF;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  case ERROR_INVALID_NAME:
  case ERROR_INVALID_PARAMETER:
  case ERROR_FILENAME_EXCED_RANGE:
    return EINVAL;
  case ERROR_CANT_RESOLVE_FILENAME:
  case ERROR_CANT_ACCESS_FILE:
  case 681: // ERROR_STOPPED_ON_SYMLINK
    return ELOOP;
  case ERROR_BAD_EXE_FORMAT:
    return ENOEXEC;
  // The end of a file is not an error in errno terms, though failWith still returns false for it.
  case ERROR_HANDLE_EOF:
    return 0;
  default:
    return EIO;
  }
}

bool failWith(unsigned long code) {
  lastCode = code;
  errno = errnoFor(code);
  return false;
}

// Call this right after the failed call, since another system call may replace the code.
bool failWithLastError() { return failWith(::GetLastError()); }

bool failWithStatus(long status) { return failWith(::RtlNtStatusToDosError(static_cast<NTSTATUS>(status))); }

// Success does not reset the code, so systemErrorNumber uses it only when it maps to the errno
// value in hand.
unsigned long lastWin32Error() { return lastCode; }

} // namespace platform::win
