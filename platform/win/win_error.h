#pragma once
// The engine speaks errno on every system (its messages and checks compare
// EEXIST, ENOENT, ENOSPC...). A failed Win32 or native call is told in that
// language: its code is mapped to the nearest errno value, and the Win32
// code itself is kept for the thread (lastWin32Error) for the texts that name
// the GetLastError number.
#include <cstdint>

namespace platform::win {

// The errno value nearest to the Win32 error CODE.
int errnoFor(unsigned long code);
// Sets errno from GetLastError() and keeps that code; returns false, for
// "return failWithLastError();".
bool failWithLastError();
// The same for a Win32 error code.
bool failWith(unsigned long code);
// The same for an NTSTATUS, through RtlNtStatusToDosError.
bool failWithStatus(long status);
// The Win32 code behind the thread's last failure told through the above.
unsigned long lastWin32Error();

} // namespace platform::win
