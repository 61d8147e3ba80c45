#include "platform/child_process.h"

#include "platform/system_error.h"

#include <cerrno>

// Windows programs bind the game's library themselves and start no helper
// with pipes: every operation fails, as for a program that cannot be run.
namespace platform {

ChildProcess::~ChildProcess() = default;

bool ChildProcess::start(const std::vector<std::string> &) {
  setLastSystemError(ENOSYS);
  return false;
}

bool ChildProcess::write(const std::string &) { return false; }

ChildProcess::ReadResult ChildProcess::read(void *, std::size_t, int) { return ReadResult::Ended; }

void ChildProcess::finish(int) {}

void ChildProcess::kill() {}

bool ChildProcess::reap(bool) { return true; }

void ChildProcess::drainErrors() {}

void ChildProcess::closeAll() {}

std::string ChildProcess::errorOutput() { return errorTail_; }

} // namespace platform
