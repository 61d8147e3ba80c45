#pragma once
// The terminal a console program writes to, if any.
#include <cstdio>

namespace platform {

// True when STREAM goes to a terminal (a console window on Windows).
bool isTerminal(std::FILE *stream);

// Makes the standard output and error streams write their bytes as they are
// (no "\n" to "\r\n" translation on Windows), so that a tool's output is the
// same on every system.
void writeStandardStreamsAsIs();

// The terminal's width in columns, asked anew at each call (a resized window
// is followed at once); 0 when STREAM is no terminal or the width is unknown.
int terminalColumns(std::FILE *stream);

} // namespace platform
