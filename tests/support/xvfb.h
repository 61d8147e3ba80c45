#pragma once
// A private X server for GUI tests and benchmarks: Xvfb on a display number
// it picks itself (-displayfd), 1024x768x24, no TCP, no reset when the last
// client leaves, its output thrown away.
#include <string>
#include <sys/types.h>

namespace testing_support {

// Starts Xvfb and waits up to TIMEOUTMS for it to name its display. Returns
// its pid, with the display's name (":N") in DISPLAY (the environment is left
// alone); -1 when it did not start (nothing is left running then). The caller
// stops it with stopXvfb.
pid_t startXvfb(std::string &display, int timeoutMs = 20000);

// Ends an Xvfb from startXvfb and reaps it.
void stopXvfb(pid_t pid);

} // namespace testing_support
