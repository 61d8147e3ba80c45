#pragma once
// Starting another program (the game) without a shell and without the search
// path. A Windows executable is started through Wine when Wine is installed,
// as players on Linux run such games.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// True when the file at PATH starts with the "MZ" mark of a Windows executable.
bool isWindowsExecutable(const std::string &path);

// Wine's program: the one named by the environment variable WINE (an
// absolute path or a name on the search path), else "wine" on the search path
// (the system's tool, never the game's file); none when there is no such
// program. WINEPREFIX and Wine's other variables reach Wine unchanged with
// the launcher's environment.
std::optional<std::string> findWine();

// The value of WINE when it is set and not empty.
std::optional<std::string> wineChoice();

// The argument list that starts PROGRAM, a path relative to the working
// folder (Windows-style separators allowed): the program itself, or Wine with
// the program when it is a Windows executable and WINE is given.
std::vector<std::string> launchArguments(const std::string &program, const std::optional<std::string> &wine);

// Starts PROGRAM with the launcher's environment and working folder, in a
// session of its own, with no descriptors but the standard three inherited.
// Does not wait for it. Returns the child's process id, or none with the
// reason in lastSystemError() (ENOENT for a missing file, ENOEXEC for a
// Windows executable without Wine, EACCES for a file that may not be run).
std::optional<int> launchProgram(const std::string &program);

} // namespace platform
