/*
 * Passes SIGINT and SIGTERM to one stored handler, which runs in signal context and so must keep
 * to async-signal-safe calls.
 */
#include "platform/stop_request.h"

#include <csignal>

namespace platform {

namespace {
void (*stopHandler)() = nullptr;
void onSignal(int) {
  if (stopHandler) stopHandler();
}
} // namespace

void onStopRequest(void (*handler)()) {
  // Stored before sigaction, so the first signal already finds it.
  stopHandler = handler;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace platform
