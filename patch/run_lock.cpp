#include "patch/run_lock.h"

#include "platform/guarded_folder.h"
#include "platform/win_path.h"

#include <cerrno>
#include <cstring>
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

// Opens the lock file through the guarded folder (never through a link,
// never waiting, made when missing). -1 with errno on failure; ELOOP for a
// link, EISDIR for a folder. FOLDERFAILED tells that the workspace folder
// itself is missing or no folder.
int openLockFile(const platform::GuardedFolder &game, bool &folderFailed) {
  const auto entry = game.stat("patcher");
  folderFailed = !entry || entry->type != platform::EntryType::Folder;
  if (folderFailed) {
    if (entry) errno = entry->type == platform::EntryType::Link ? ELOOP : ENOTDIR;
    return -1;
  }
  return game.openForLocking(kRunLockPath);
}

} // namespace

RunLockResult RunLock::acquire() {
  if (key_.valid) return RunLockResult::Held;
  refusal_.clear();
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  const auto refuse = [&](int fd, int code, const std::string &why, bool removable) {
    if (fd >= 0) ::close(fd);
    refusal_ = "Cannot lock " + game.absolutePath() + "/patcher/run.lock: " + why + "." +
               (removable ? " Remove it, so that patch runs can lock the folder again." : "");
    errno = code;
    return RunLockResult::Refused;
  };
  bool folderFailed = false;
  const int fd = openLockFile(game, folderFailed);
  if (fd < 0) {
    const int code = errno;
    if (folderFailed)
      return refuse(fd, code, std::string("the folder patcher cannot be opened (") + std::strerror(code) + ")", false);
    if (code == ELOOP) return refuse(fd, code, "it is a symbolic link", true);
    if (code == EISDIR) return refuse(fd, code, "it is a folder", true);
    return refuse(fd, code, std::strerror(code), false);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(fd, errno, std::strerror(errno), false);
  if (!S_ISREG(st.st_mode))
    return refuse(fd, EINVAL, S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file", true);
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
      heldLocks().erase(id);
      if (saved == EWOULDBLOCK) {
        ::close(fd);
        errno = saved;
        return RunLockResult::Busy;
      }
      // Never "go on unlocked": a lock that cannot be taken keeps nobody out.
      return refuse(fd, saved, std::string("it cannot be locked (") + std::strerror(saved) + ")", false);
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
