#pragma once
// Starts the game program PROGRAM (a path relative to the game folder, never
// looked up on the search path). Returns 1 when it was started, 0 after
// reporting "Failed to launch application: %s" (shown and logged, not fatal).
int startProgram(const char *program);
