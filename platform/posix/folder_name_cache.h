#pragma once
// The names of recently listed folders, for matching a name without regard to
// ASCII case (platform/guarded_folder.cpp). Without it, every file created
// under a new name would list its whole folder to learn that no other
// spelling of the name is there: n files in one folder cost n listings.
//
// An entry is trusted only while the folder's modification and change times
// are those it was listed or last changed at. The guarded folder tells the
// cache of each entry it adds or removes (FolderChange), so its own changes
// keep the entry current; any other change to the folder moves its times and
// the entry is dropped at the next lookup. A change by another program within
// the same clock tick as one of ours can go unseen, which only matters for a
// name spelled in another case; an exactly spelled name is always looked up on
// disk first. Names the cache still holds after they went are harmless: a
// match is checked on disk before it is used. Safe to use from any thread.
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace platform {

struct CachedName {
  bool known = false;              // false: the folder must be listed
  std::optional<std::string> name; // known: the first spelling in byte order, none when there is none
};

// What the cache knows of NAME in the folder whose stat is FOLDER.
CachedName findCachedName(const struct stat &folder, const std::string &name);

// Keeps NAMES as the content of the folder whose stat, taken before it was
// listed, is FOLDER.
void keepFolderNames(const struct stat &folder, const std::vector<std::string> &names);

// Forgets a folder whose cached names proved wrong.
void forgetFolderNames(const struct stat &folder);

// Brackets one change of the folder open on DIRFD: made before the change,
// told what became of it after.
class FolderChange {
public:
  explicit FolderChange(int dirFd);
  // NAME was made in the folder (a file, folder or link, or a rename's target).
  void added(const std::string &name);
  // NAME is gone from the folder.
  void removed(const std::string &name);

private:
  void finish(const std::string &name, bool add);
  int dirFd_;
  bool haveBefore_ = false;
  struct stat before_ {};
};

} // namespace platform
