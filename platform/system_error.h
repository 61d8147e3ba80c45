#pragma once
// The calling thread's last system error code. The launcher's exit codes and
// several messages carry it; on this system it is errno, which is per thread
// just like the code it stands in for.
#include <string>

namespace platform {

int lastSystemError();
void setLastSystemError(int code);
// The C library's text for an error code.
std::string systemErrorText(int code);
// True for the codes of a full disk or an exhausted quota.
bool isDiskFullError(int code);

} // namespace platform
