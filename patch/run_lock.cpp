#include "patch/run_lock.h"

#include "platform/guarded_folder.h"
#include "platform/win_path.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

const char *const kRunLockPath = "patcher\\run.lock";
const char *const kWorkspaceTempPath = "patcher\\tmp";
const char *const kRunBusyMessage = "A patch run is already working in this folder.";

namespace {

// The locks this process holds, by the lock file's identity: the descriptor
// that holds the flock and how many holders share it.
struct HeldLock {
  int fd = -1;
  int holders = 0;
};
// Never destroyed: locks held in static objects are released after it.
std::mutex &heldMutexRef() {
  static std::mutex *mutex = new std::mutex;
  return *mutex;
}
std::map<std::pair<unsigned long long, unsigned long long>, HeldLock> &heldLocks() {
  static auto *locks = new std::map<std::pair<unsigned long long, unsigned long long>, HeldLock>;
  return *locks;
}

int openLockFile() {
  // Below the game folder and never through a link; closed in the game at exec.
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  int fd = game.openForAppending(kRunLockPath);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = game.openForReading(kRunLockPath);
  return fd;
}

} // namespace

RunLockResult RunLock::acquire() {
  if (key_.valid) return RunLockResult::Held;
  const int fd = openLockFile();
  if (fd < 0) return RunLockResult::Unlocked;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return RunLockResult::Unlocked;
  }
  const std::pair<unsigned long long, unsigned long long> id(st.st_dev, st.st_ino);
  std::lock_guard<std::mutex> guard(heldMutexRef());
  HeldLock &held = heldLocks()[id];
  if (held.holders > 0) {
    // Already ours: a second flock on a new descriptor would wait on ourselves.
    ::close(fd);
  } else {
    int r;
    do
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int saved = errno;
      ::close(fd);
      heldLocks().erase(id);
      errno = saved;
      return saved == EWOULDBLOCK ? RunLockResult::Busy : RunLockResult::Unlocked;
    }
    held.fd = fd;
  }
  ++held.holders;
  key_.valid = true;
  key_.device = id.first;
  key_.inode = id.second;
  return RunLockResult::Held;
}

void RunLock::release() {
  if (!key_.valid) return;
  key_.valid = false;
  std::lock_guard<std::mutex> guard(heldMutexRef());
  const auto it = heldLocks().find({key_.device, key_.inode});
  if (it == heldLocks().end()) return;
  if (--it->second.holders > 0) return;
  ::close(it->second.fd); // closing the descriptor releases the flock
  heldLocks().erase(it);
}

bool emptyWorkspaceTemp() {
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  const auto st = game.stat(kWorkspaceTempPath);
  if (st && st->type != platform::EntryType::Folder) {
    // Whatever took the folder's name (a file, a link) goes; a link is never followed.
    if (!game.deleteFile(kWorkspaceTempPath)) return false;
  }
  if (!game.createFolders(kWorkspaceTempPath)) return false;
  const auto names = game.listFolder(kWorkspaceTempPath);
  if (!names) return false;
  bool ok = true;
  for (const std::string &name : *names)
    if (!game.deleteTree(platform::joinWindowsPath(kWorkspaceTempPath, name))) ok = false;
  return ok;
}
