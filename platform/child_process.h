#pragma once
// A helper program started with pipes on its standard streams, for a
// conversation with it (pelora-vfs-host). Not for the game: that is started
// and left alone (process_launch.h).
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class ChildProcess {
public:
  ChildProcess() = default;
  // Ends the child as finish() does.
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Starts ARGS[0], an absolute path, with ARGS, the caller's environment and
  // working folder, no descriptors of the caller but its three pipes, the
  // signals at their defaults, in a process group of its own (a terminal's
  // Ctrl-C is the caller's to handle). False with lastSystemError() set when it could
  // not be started.
  bool start(const std::vector<std::string> &args);

  // Writes all of DATA to the child's input; false when the child no longer
  // reads it (ended or closed it). Never raises a signal.
  bool write(const std::string &data);

  enum class ReadResult { Done, Ended, TimedOut, Failed };
  // Reads exactly SIZE bytes of the child's output into OUT within
  // TIMEOUT_MS. Ended when the output ends first or the child exited; what
  // the child writes to its standard error meanwhile is kept (errorOutput).
  ReadResult read(void *out, std::size_t size, int timeoutMs);

  // Closes the child's input (the sign to end), waits up to TIMEOUT_MS for it
  // to exit, then kills it. Idempotent.
  void finish(int timeoutMs = 2000);
  // Kills the child at once and reaps it.
  void kill();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The child's exit status once it has exited: its code, or 128 plus the
  // signal that ended it; -1 while it runs or when unknown.
  int exitStatus() const { return status_; }
  // The last few KiB the child wrote to its standard error.
  std::string errorOutput();

private:
  bool reap(bool wait);
  void drainErrors();
  void closeAll();

  int pid_ = -1;
  int status_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string errorTail_;
};

} // namespace platform
