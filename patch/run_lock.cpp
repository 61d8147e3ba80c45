#include "patch/run_lock.h"

#include "platform/guarded_folder.h"
#include "platform/win_path.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

const char *const kRunLockPath = "patcher\\run.lock";
const char *const kWorkspaceTempPath = "patcher\\tmp";
const char *const kRunBusyMessage = "A patch run is already working in this folder.";

namespace {

// The locks this process holds, by the lock file's identity: the descriptor
// that holds the lock and how many holders share it.
struct HeldLock {
  platform::File file;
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

platform::File openLockFile() {
  // Below the game folder and never through a link; never inherited by the game.
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  platform::File file = game.openForAppending(kRunLockPath);
  if (!file.valid() && (errno == EACCES || errno == EROFS || errno == EPERM)) file = game.openForReading(kRunLockPath);
  return file;
}

} // namespace

RunLockResult RunLock::acquire() {
  if (key_.valid) return RunLockResult::Held;
  platform::File file = openLockFile();
  if (!file.valid()) return RunLockResult::Unlocked;
  const std::optional<platform::File::Identity> identity = file.identity();
  if (!identity) return RunLockResult::Unlocked;
  const std::pair<unsigned long long, unsigned long long> id(identity->device, identity->node);
  std::lock_guard<std::mutex> guard(heldMutexRef());
  HeldLock &held = heldLocks()[id];
  if (held.holders > 0) {
    // Already ours: a second lock on a new descriptor would wait on ourselves.
    file.close();
  } else {
    if (!file.tryLock()) {
      const int saved = errno;
      file.close();
      heldLocks().erase(id);
      errno = saved;
      return saved == EWOULDBLOCK ? RunLockResult::Busy : RunLockResult::Unlocked;
    }
    held.file = std::move(file);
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
  it->second.file.close(); // closing the file releases the lock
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
