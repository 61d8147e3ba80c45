#include "patch/run_lock.h"

#include "platform/guarded_folder.h"
#include "platform/win_path.h"

#include <cerrno>
#include <cstring>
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

// Opens the lock file through the guarded folder (never through a link,
// never waiting, made when missing). An invalid File with errno on failure;
// ELOOP for a link, EISDIR for a folder. FOLDERFAILED tells that the
// workspace folder itself is missing or no folder.
platform::File openLockFile(const platform::GuardedFolder &game, bool &folderFailed) {
  const auto entry = game.stat("patcher");
  folderFailed = !entry || entry->type != platform::EntryType::Folder;
  if (folderFailed) {
    if (entry) errno = entry->type == platform::EntryType::Link ? ELOOP : ENOTDIR;
    return platform::File();
  }
  return game.openForLocking(kRunLockPath);
}

} // namespace

RunLockResult RunLock::acquire() { return acquire(platform::GuardedFolder::current()); }

RunLockResult RunLock::acquire(const platform::GuardedFolder &game) {
  if (key_.valid) return RunLockResult::Held;
  refusal_.clear();
  const auto refuse = [&](platform::File &file, int code, const std::string &why, bool removable) {
    file.close();
    refusal_ = "Cannot lock " + game.absolutePath() + "/patcher/run.lock: " + why + "." +
               (removable ? " Remove it, so that patch runs can lock the folder again." : "");
    errno = code;
    return RunLockResult::Refused;
  };
  bool folderFailed = false;
  platform::File file = openLockFile(game, folderFailed);
  if (!file.valid()) {
    const int code = errno;
    if (folderFailed)
      return refuse(file, code, std::string("the folder patcher cannot be opened (") + std::strerror(code) + ")",
                    false);
    if (code == ELOOP) return refuse(file, code, "it is a symbolic link", true);
    if (code == EISDIR) return refuse(file, code, "it is a folder", true);
    return refuse(file, code, std::strerror(code), false);
  }
  const std::optional<platform::File::Identity> identity = file.identity();
  if (!identity) return refuse(file, errno, std::strerror(errno), false);
  if (!file.isRegular()) {
    const auto entry = game.stat(kRunLockPath);
    const bool folder = entry && entry->type == platform::EntryType::Folder;
    return refuse(file, EINVAL, folder ? "it is a folder" : "it is not a regular file", true);
  }
  const std::pair<unsigned long long, unsigned long long> id(identity->device, identity->node);
  std::lock_guard<std::mutex> guard(heldMutexRef());
  HeldLock &held = heldLocks()[id];
  if (held.holders > 0) {
    // Already ours: a second lock on a new descriptor would wait on ourselves.
    file.close();
  } else {
    if (!file.tryLock()) {
      const int saved = errno;
      heldLocks().erase(id);
      if (saved == EWOULDBLOCK) {
        file.close();
        errno = saved;
        return RunLockResult::Busy;
      }
      // Never "go on unlocked": a lock that cannot be taken keeps nobody out.
      return refuse(file, saved, std::string("it cannot be locked (") + std::strerror(saved) + ")", false);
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

bool emptyWorkspaceTemp(const platform::GuardedFolder &game) {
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
