#pragma once
// The calling thread's last system error code. The launcher's exit codes and
// several messages carry it; on this system it is errno, which is per thread
// just like the code it stands in for.
#include <string>

namespace platform {

int lastSystemError();
void setLastSystemError(int code);
// The number a message that names the system's error number ("GetLastError
// returned N") shows for a failure whose code is CODE: the code itself here;
// on Windows the Win32 code behind it (the thread's last failed call when it
// is the one CODE stands for, else the usual Win32 code of CODE).
int systemErrorNumber(int code);
// The C library's text for an error code.
std::string systemErrorText(int code);
// True for the codes of a full disk or an exhausted quota.
bool isDiskFullError(int code);

} // namespace platform
