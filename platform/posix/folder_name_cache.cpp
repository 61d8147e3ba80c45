/*
 * Remembers folder listings in one process-wide table keyed by device and inode. keepFolderNames
 * stores a listing with the folder's times, and findCachedName answers from it while the times it
 * is given still match. FolderChange stats the folder when constructed and again in added or
 * removed, then edits the stored names and moves the times forward. The table is read and changed
 * only under the mutex in Cache.
 */
#include "platform/posix/folder_name_cache.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace platform {

namespace {

// Folders kept at most; a run touches a few dozen.
constexpr std::size_t kMaxFolders = 128;

std::string lowerAscii(const std::string &name) {
  std::string out = name;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool sameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct Entry {
  struct timespec mtime {};
  struct timespec ctime {};
  // Lower-case name -> every spelling of it in the folder.
  std::unordered_map<std::string, std::vector<std::string>> names;

  // Both times must match: mtime can be set back by a program, while ctime moves on any such
  // change.
  bool current(const struct stat &st) const { return sameTime(mtime, st.st_mtim) && sameTime(ctime, st.st_ctim); }
};

using Key = std::pair<dev_t, ino_t>;

// Never destroyed: threads that still resolve paths while the process ends
// must not find them gone.
struct Cache {
  std::mutex mutex;
  std::map<Key, Entry> folders;
};
Cache &cache() {
  static Cache *const instance = new Cache;
  return *instance;
}

Key keyOf(const struct stat &st) { return {st.st_dev, st.st_ino}; }

} // namespace

CachedName findCachedName(const struct stat &folder, const std::string &name) {
  Cache &c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  const auto it = c.folders.find(keyOf(folder));
  if (it == c.folders.end()) return {};
  // A stale entry is dropped and reported as unknown, which tells the caller to list the folder
  // again.
  if (!it->second.current(folder)) {
    c.folders.erase(it);
    return {};
  }
  CachedName out;
  out.known = true;
  // With "Readme" and "README" in the folder, any spelling finds the key "readme" and returns
  // "README", the first in byte order. No match leaves name empty with known true: the folder is
  // known not to have it.
  const auto spellings = it->second.names.find(lowerAscii(name));
  if (spellings != it->second.names.end() && !spellings->second.empty())
    out.name = *std::min_element(spellings->second.begin(), spellings->second.end());
  return out;
}

void keepFolderNames(const struct stat &folder, const std::vector<std::string> &names) {
  Entry entry;
  entry.mtime = folder.st_mtim;
  entry.ctime = folder.st_ctim;
  for (const std::string &name : names)
    entry.names[lowerAscii(name)].push_back(name);
  Cache &c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // A full table is emptied whole instead of evicting one entry; the cost is only new listings.
  if (c.folders.size() >= kMaxFolders) c.folders.clear();
  c.folders[keyOf(folder)] = std::move(entry);
}

void forgetFolderNames(const struct stat &folder) {
  Cache &c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.folders.erase(keyOf(folder));
}

FolderChange::FolderChange(int dirFd) : dirFd_(dirFd) {
  // errno is restored so that this bookkeeping never hides the result of the change it brackets.
  const int saved = errno;
  haveBefore_ = ::fstat(dirFd_, &before_) == 0;
  errno = saved;
}

void FolderChange::added(const std::string &name) { finish(name, true); }

void FolderChange::removed(const std::string &name) { finish(name, false); }

void FolderChange::finish(const std::string &name, bool add) {
  if (!haveBefore_) return;
  const int saved = errno;
  struct stat after {};
  const bool haveAfter = ::fstat(dirFd_, &after) == 0;
  errno = saved;
  Cache &c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // An entry at time T1 with before_ at T1 and after at T2 is edited and moved to T2, so the next
  // lookup still hits. Had before_ shown another time, the entry would be dropped.
  const auto it = c.folders.find(keyOf(before_));
  if (it == c.folders.end()) return;
  // Changed by someone else before this change, or not to be followed:
  // listed again when next needed.
  if (!haveAfter || keyOf(after) != keyOf(before_) || !it->second.current(before_)) {
    c.folders.erase(it);
    return;
  }
  std::vector<std::string> &spellings = it->second.names[lowerAscii(name)];
  const auto at = std::find(spellings.begin(), spellings.end(), name);
  // Adding a name already held, as when a rename replaces its target, must not store it twice.
  if (add && at == spellings.end()) spellings.push_back(name);
  if (!add && at != spellings.end()) spellings.erase(at);
  it->second.mtime = after.st_mtim;
  it->second.ctime = after.st_ctim;
}

} // namespace platform
