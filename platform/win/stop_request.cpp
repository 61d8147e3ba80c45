/*
 * Passes Ctrl+C, Ctrl+Break and the closing of the console to one handler, which Windows runs on a
 * thread of its own.
 */
#include "platform/stop_request.h"

#include <windows.h>

namespace platform {

namespace {
void (*stopHandler)() = nullptr;
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (stopHandler) stopHandler();
  return TRUE;
}
} // namespace

void onStopRequest(void (*handler)()) {
  stopHandler = handler;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

} // namespace platform
