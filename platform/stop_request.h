#pragma once
// A console program's stop request (Ctrl-C, a termination request): the
// handler runs once per request, on a thread of the system's choosing or in a
// signal handler, so it may only set an atomic flag.
namespace platform {

// Calls HANDLER when the user or the system asks the program to stop
// (SIGINT and SIGTERM; the console's Ctrl-C, Ctrl-Break and close events on
// Windows).
void onStopRequest(void (*handler)());

} // namespace platform
