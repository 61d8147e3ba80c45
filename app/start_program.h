#pragma once
#include <string>

// Starts the game program PROGRAM (a path relative to the game folder, never
// looked up on the search path). Returns 1 when it was started, 0 after
// reporting "Failed to launch application: %s" (shown and logged, not fatal).
// A Windows program that cannot be started for want of Wine gets a second
// line that says so and how to install or choose Wine.
int startProgram(const char *program);

// That second line for a failure with system error CODE, or empty.
std::string launchFailureHint(int code, const char *program);
