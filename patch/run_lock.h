#pragma once
// One patch run per game folder, and the run's temporary folder.
//
// The launcher and pelora-patch both take the lock before they touch the
// game folder (the error log, "3DDATA\STB", downloads) and hold it until they
// end; runPatchRun takes it too, so a run is never unlocked. The lock is an
// exclusive flock on "patcher\run.lock", which the system releases when the
// process dies however it dies (no stale lock after kill -9). The file is
// opened without following a link and without waiting (a FIFO there would
// block every run). Within one
// process the lock is counted: a run started by a launcher that holds it
// takes it again without waiting on itself.
#include <string>

namespace platform {
class GuardedFolder;
}

extern const char *const kRunLockPath;       // "patcher\run.lock"
extern const char *const kWorkspaceTempPath; // "patcher\tmp"
// What a second run says before it ends without touching anything.
extern const char *const kRunBusyMessage;

enum class RunLockResult {
  Held,    // this process holds the lock (taken now, or already)
  Busy,    // another process holds it
  Refused, // the lock file cannot be made, is no regular file (a folder, a
           // link, a FIFO) or cannot be locked: no run may go on unlocked,
           // so none starts (refusal() says why, naming the file)
};

class RunLock {
public:
  RunLock() = default;
  ~RunLock() { release(); }
  RunLock(const RunLock &) = delete;
  RunLock &operator=(const RunLock &) = delete;

  // Takes the lock of the game folder GAME, whose "patcher" folder must
  // exist. Never waits.
  RunLockResult acquire(const platform::GuardedFolder &game);
  // The same for the working folder, for a program's start (before a run
  // has opened the game folder).
  RunLockResult acquire();
  // After Refused: why, naming the lock file ("Cannot lock /g/patcher/run.lock:
  // it is a folder. ...").
  const std::string &refusal() const { return refusal_; }
  // Gives it back (the last holder in the process unlocks it).
  void release();
  bool held() const { return key_.valid; }

private:
  struct Key {
    bool valid = false;
    unsigned long long device = 0, inode = 0;
  } key_;
  std::string refusal_;
};

// Empties "patcher\tmp" below GAME, making it when it is missing (a link or
// file of that name is removed first, never followed). Call only under the
// run lock: what is in it belongs to no running run. "patcher\resume" is
// left alone. False when the folder cannot be made or emptied (errno says
// why).
bool emptyWorkspaceTemp(const platform::GuardedFolder &game);
