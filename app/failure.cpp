#include "app/failure.h"

#include "app/front_end.h"
#include "platform/system_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

Failure failureOf(FailureReason reason, const char *format, ...) {
  Failure failure;
  failure.reason = reason;
  failure.systemError = platform::lastSystemError();
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  failure.message = buffer;
  return failure;
}

bool isFatal(FailureReason reason) {
  return reason != FailureReason::ListNotReceived && reason != FailureReason::PatchNotReceived &&
         reason != FailureReason::RunLocked;
}

void endWithFailure(const Failure &failure) {
  // The box and the log line as reportError makes them; the text is never a
  // format again.
  reportError(0, "%s", failure.message.c_str());
  frontEnd().endProcess(failure.systemError != 0 ? failure.systemError : 1);
  // Not reached: every front end's endProcess ends the process (or, in a
  // test, throws). Some compilers do not carry noreturn through a virtual call.
  std::abort();
}
