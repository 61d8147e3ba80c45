/*
 * Launches the game and turns a failure into a reported error. startProgram passes the system
 * error code to launchFailureHint, whose empty result leaves the message on one line.
 */
#include "app/start_program.h"

#include "app/report.h"
#include "platform/process_launch.h"
#include "platform/system_error.h"

#include <cerrno>

std::string launchFailureHint(int code, const char *program) {
  // ENOEXEC means the system found the file but does not recognise its executable format.
  if (code != ENOEXEC) return {};
  if (const auto chosen = platform::wineChoice())
    return std::string(program) + " is a Windows program, and WINE names \"" + *chosen +
           "\", which is not a program that can be run. Set WINE to the full path of a Wine program, or unset it "
           "to use the system's wine.";
  return std::string(program) +
         " is a Windows program: the game needs Wine. Install it (on Debian: sudo apt install wine), or set WINE "
         "to the Wine program to use.";
}

int startProgram(const char *program) {
  if (platform::launchProgram(program)) return 1;
  // Read straight after the failed launch, before another system call can replace the code.
  const std::string hint = launchFailureHint(platform::lastSystemError(), program);
  if (hint.empty())
    reportError(0, "Failed to launch application: %s", program);
  else
    reportError(0, "Failed to launch application: %s\n%s", program, hint.c_str());
  return 0;
}
