/*
 * Answers each box at once without waiting for anyone, so a run never stops for input, and turns a
 * fatal end into the process's exit.
 */
#include "app/null_front_end.h"

#include <cstdlib>

MessageAnswer NullFrontEnd::showMessageBox(const MessageBoxRequest &request) {
  if (options_.boxes) {
    if (options_.boxPrefix.empty())
      std::fprintf(options_.boxes, "[%s] %s\n", request.caption.empty() ? "Message" : request.caption.c_str(),
                   request.text.c_str());
    else
      std::fprintf(options_.boxes, "%s%s\n", options_.boxPrefix.c_str(), request.text.c_str());
    // Flushed per box, so the line is out before anything later ends the process.
    std::fflush(options_.boxes);
  }
  // OK is every box's default button.
  return MessageAnswer::Ok;
}

void NullFrontEnd::endProcess(int exitCode) {
  if (options_.onEnd) options_.onEnd(exitCode);
  std::fflush(nullptr);
  std::exit(exitCode != 0 ? exitCode : 1);
}
