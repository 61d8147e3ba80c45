#include "platform/single_instance.h"

#include "platform/win/wide_text.h"
#include "platform/win/win_error.h"

#include <windows.h>

#include <cerrno>

namespace platform {

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
}

// A named mutex of the user's session, not a file.
std::string SingleInstanceLock::lockFilePath(const std::string &name) { return "Local\\" + name; }

bool SingleInstanceLock::acquire(const std::string &name) {
  if (fd_ != -1) return true;
  failure_.clear();
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, win::wide(lockFilePath(name)).c_str());
  if (!mutex) {
    const DWORD code = ::GetLastError();
    failure_ = "Cannot make the mutex " + lockFilePath(name) + ": GetLastError returned " + std::to_string(code) + ".";
    return win::failWith(code);
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another process made it and holds it open: the system ends it with the
    // last process that holds it, however that process ends.
    ::CloseHandle(mutex);
    win::failWith(ERROR_ALREADY_EXISTS);
    errno = EEXIST;
    return false;
  }
  fd_ = reinterpret_cast<std::intptr_t>(mutex);
  errno = 0;
  return true;
}

} // namespace platform
