#include "platform/guarded_folder.h"

#include "platform/posix/folder_name_cache.h"
#include "platform/win_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<bool> forceWalk{false};
// Cleared once the kernel answers ENOSYS.
std::atomic<bool> haveOpenat2{true};

// Starts writing the file's dirty pages to disk without waiting for them.
void startWriteOut(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

constexpr off_t kLargeFile = 1 << 20;

// Waits until the file's dirty pages are written (the flush then only
// commits what describes them).
void waitForWriteOut(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#else
  (void)fd;
#endif
}

// What one game folder's guarded folders changed since its last durable
// step: files whose data was written (or that took a new name), and folders
// whose entries changed, by their on-disk paths relative to the game folder
// ("" is the game folder itself).
struct ChangeSet {
  std::set<std::string> files;
  std::set<std::string> folders;
};
std::mutex changesLock;
// Per game folder (device and inode): every GuardedFolder on it shares one.
std::map<std::pair<dev_t, ino_t>, ChangeSet> changesByRoot;

bool rootKey(int root, std::pair<dev_t, ino_t> &key) {
  struct stat st;
  if (::fstat(root, &st) != 0) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

// The folder part of an on-disk relative path ("" for a top-level name).
std::string folderPart(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string joinPath(const std::string &folder, const std::string &name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool isTempFolder(const std::string &folder);

// FOLDER's entries changed; FILE (when given) holds data that is not durable
// yet; GONE (when given) no longer names a file of the run (its data, if it
// is still needed, is recorded under its new name).
void noteChange(int root, const std::string &folder, const std::string *file, const std::string *gone = nullptr) {
  const int saved = errno;
  std::pair<dev_t, ino_t> key;
  if (rootKey(root, key)) {
    std::lock_guard<std::mutex> guard(changesLock);
    ChangeSet &changes = changesByRoot[key];
    // The folder of temporary files holds nothing a later run relies on (it
    // is emptied at every start): its entries need not reach the disk.
    if (!isTempFolder(folder)) changes.folders.insert(folder);
    if (gone) changes.files.erase(*gone);
    if (file) changes.files.insert(*file);
  }
  errno = saved;
}

// An entry of FOLDER was made, renamed or removed.
void noteFolderChange(int root, const std::string &folder) { noteChange(root, folder, nullptr); }
// The file at PATH holds data that is not durable yet (its folder changed too).
void noteFileChange(int root, const std::string &path) { noteChange(root, folderPart(path), &path); }
// The file at PATH was removed.
void noteFileRemoved(int root, const std::string &path) { noteChange(root, folderPart(path), nullptr, &path); }

// Keeps errno across clean-up calls.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

void closeKeepingErrno(int fd) {
  if (fd < 0) return;
  ErrnoKeeper keep;
  ::close(fd);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      closeKeepingErrno(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { closeKeepingErrno(fd); }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

int dupCloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// The components of a relative path in Windows form (platform/win_path.h).
bool splitRelative(std::string_view relative, std::vector<std::string> &out) { return splitGamePath(relative, out); }

std::string joinComponents(const std::vector<std::string> &parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool existsNoFollow(int dirFd, const std::string &name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The on-disk name in DIRFD for NAME: the exact name when it exists, else the
// first (in byte order) that equals it without regard to ASCII case. None
// (errno ENOENT) when nothing matches. The folder is listed only when the
// name cache does not know it (platform/posix/folder_name_cache.h).
std::optional<std::string> findComponent(int dirFd, const std::string &name) {
  if (existsNoFollow(dirFd, name)) return name;
  if (errno != ENOENT) return std::nullopt;
  struct stat folder;
  const bool haveFolder = ::fstat(dirFd, &folder) == 0;
  if (haveFolder) {
    const CachedName cached = findCachedName(folder, name);
    if (cached.known && !cached.name) {
      errno = ENOENT;
      return std::nullopt;
    }
    if (cached.known && existsNoFollow(dirFd, *cached.name)) return cached.name;
    if (cached.known) forgetFolderNames(folder); // gone meanwhile: listed again
  }
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return std::nullopt;
  DIR *dir = ::fdopendir(listFd);
  if (!dir) {
    closeKeepingErrno(listFd);
    return std::nullopt;
  }
  std::optional<std::string> best;
  std::vector<std::string> names;
  errno = 0;
  while (dirent *e = ::readdir(dir)) {
    std::string candidate = e->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (equalsIgnoringAsciiCase(candidate, name) && (!best || candidate < *best)) best = candidate;
    names.push_back(std::move(candidate));
  }
  const bool listed = errno == 0;
  ::closedir(dir);
  if (haveFolder && listed) keepFolderNames(folder, names);
  if (!best) errno = ENOENT;
  return best;
}

// mkdirat in the folder DIRFD (PARENT, below ROOT), told to the name cache
// and to the change record.
int makeFolderAt(int root, int dirFd, const std::string &parent, const std::string &name) {
  FolderChange change(dirFd);
  const int r = ::mkdirat(dirFd, name.c_str(), 0755);
  if (r == 0) {
    change.added(name);
    noteFolderChange(root, parent);
  }
  return r;
}

// Opens the folder NAME in DIRFD without following a link.
int openFolderAt(int dirFd, const std::string &name) {
  return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the exactly spelled folder PATH below ROOT in one call, when the
// kernel can refuse links and climbing out by itself. -1 with errno; ENOSYS
// when the call is not there.
int openBeneath(int root, const std::string &path) {
#ifdef SYS_openat2
  if (forceWalk.load() || !haveOpenat2.load()) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, path.empty() ? "." : path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) { // EPERM: a seccomp filter that refuses it
    haveOpenat2 = false;
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
#else
  (void)root;
  (void)path;
  errno = ENOSYS;
  return -1;
#endif
}

// Renames in one step; NoReplace never replaces an existing target.
bool renameOrLink(int fromDir, const std::string &from, int toDir, const std::string &to, CommitMode mode) {
  if (mode == CommitMode::Replace) return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
#ifdef RENAME_NOREPLACE
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A file system without the no-replace rename: a file is linked under the
  // new name (which fails when it exists) and the old name removed.
  struct stat st;
  if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return false;
    ::unlinkat(fromDir, from.c_str(), 0);
    return true;
  }
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

// True for the on-disk path of the folder of temporary files (any case).
bool isTempFolder(const std::string &folder) {
  std::vector<std::string> parts, temp;
  return splitRelative(folder, parts) && splitRelative(kWorkspaceTempFolder, temp) && parts.size() == temp.size() &&
         std::equal(parts.begin(), parts.end(), temp.begin(), equalsIgnoringAsciiCase);
}

// One side of a rename: a folder below the game folder and a name in it.
struct Place {
  int dirFd;
  const std::string &folder; // on-disk path relative to the game folder
  const std::string &name;
};

// The rename, told to the name cache and to the change record (both folders,
// and the file under its new name: its data may have been written under the
// old one). The name left behind is not told to the cache: a cached name that
// is gone is harmless.
bool renameBetween(int root, const Place &from, const Place &to, CommitMode mode) {
  FolderChange change(to.dirFd);
  if (!renameOrLink(from.dirFd, from.name, to.dirFd, to.name, mode)) return false;
  change.added(to.name);
  noteFileRemoved(root, joinPath(from.folder, from.name));
  // A file taken into the folder of temporary files is the run's scratch
  // until it is committed out of it again.
  struct stat st;
  if (::fstatat(to.dirFd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      !isTempFolder(to.folder))
    noteFileChange(root, joinPath(to.folder, to.name));
  else
    noteFolderChange(root, to.folder);
  return true;
}

// Deletes everything in the folder DIRFD (which it closes), links removed and
// never followed.
bool emptyFolder(int dirFd) {
  DIR *dir = ::fdopendir(dirFd);
  if (!dir) {
    closeKeepingErrno(dirFd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int fd = ::dirfd(dir);
  bool ok = true;
  int firstError = 0;
  for (const std::string &name : names) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int child = openFolderAt(fd, name);
      if (child < 0 || !emptyFolder(child) || ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
        if (ok) firstError = errno;
        ok = false;
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      if (ok) firstError = errno;
      ok = false;
    }
  }
  ::closedir(dir);
  if (!ok) errno = firstError;
  return ok;
}

// True for a path in the workspace folder "patcher" (any case).
bool inWorkspace(std::string_view relative) {
  std::vector<std::string> parts;
  return splitRelative(relative, parts) && parts.size() > 1 && equalsIgnoringAsciiCase(parts[0], "patcher");
}

// A large file put in place in the game folder starts its way to the disk at
// once, so that its write-out overlaps the rest of the run instead of
// waiting for the durable step. (Small ones are written out together there;
// the workspace's own files mostly go away before it.)
void startWriteOutWhenLarge(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size >= kLargeFile) startWriteOut(fd);
}

// The folder that holds the last component, and that component.
struct Resolved {
  Fd parent;              // the folder holding the leaf (the root itself for a one-part path)
  std::string parentPath; // its on-disk path relative to the root ("" for the root)
  std::string leaf;       // on-disk name when it exists, as spelled otherwise; "" for the root
  bool exists = false;
};

// Walks the first COUNT components of PARTS below ROOT as folders. CREATE
// makes missing ones as spelled; without it the walk stops at the first
// missing one and REACHED tells how far it came. CURRENT is the last folder
// reached, PATH its on-disk path.
bool walkFolders(int root, const std::vector<std::string> &parts, size_t count, bool create, Fd &current,
                 std::string &path, size_t &reached) {
  // The exact spelling in one call, where the kernel has it.
  const std::string exact = joinComponents(parts, count);
  current = Fd(openBeneath(root, exact));
  if (current.fd >= 0) {
    path = exact;
    reached = count;
    return true;
  }
  if (errno == ELOOP || errno == EXDEV) return false;
  // One component at a time: exact spelling first, then any case.
  current = Fd(dupCloexec(root));
  if (current.fd < 0) return false;
  path.clear();
  for (reached = 0; reached < count; ++reached) {
    const std::string &part = parts[reached];
    std::optional<std::string> name = findComponent(current.fd, part);
    if (!name) {
      if (errno != ENOENT) return false;
      if (!create) return true;
      if (makeFolderAt(root, current.fd, path, part) != 0 && errno != EEXIST) return false;
      name = part;
    }
    // ELOOP: a link; ENOTDIR: a file where a folder is named.
    Fd next(openFolderAt(current.fd, *name));
    if (next.fd < 0) return false;
    current = std::move(next);
    if (!path.empty()) path += '/';
    path += *name;
  }
  return true;
}

bool resolveBelow(int root, std::string_view relative, bool create, Resolved &out) {
  if (root < 0) {
    errno = EBADF;
    return false;
  }
  std::vector<std::string> parts;
  if (!splitRelative(relative, parts)) return false;
  if (parts.empty()) {
    out.parent = Fd(dupCloexec(root));
    out.parentPath.clear();
    out.leaf.clear();
    out.exists = true;
    return out.parent.fd >= 0;
  }
  size_t reached = 0;
  Fd current;
  if (!walkFolders(root, parts, parts.size() - 1, create, current, out.parentPath, reached)) return false;
  if (reached < parts.size() - 1) {
    errno = ENOENT;
    return false;
  }
  const std::optional<std::string> leaf = findComponent(current.fd, parts.back());
  if (!leaf && errno != ENOENT) return false;
  out.exists = leaf.has_value();
  out.leaf = leaf ? *leaf : parts.back();
  out.parent = std::move(current);
  return true;
}

// An entry below the folder, never the folder itself; it may be absent.
bool resolveEntry(int root, std::string_view relative, Resolved &out) {
  if (!resolveBelow(root, relative, false, out)) return false;
  if (out.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  return true;
}

// An entry below the folder that must be there.
bool resolveExistingEntry(int root, std::string_view relative, Resolved &out) {
  if (!resolveEntry(root, relative, out)) return false;
  if (!out.exists) {
    errno = ENOENT;
    return false;
  }
  return true;
}

} // namespace

GuardedFolder::GuardedFolder(const std::string &absolute) : path_(absolute) {
  fd_ = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

GuardedFolder GuardedFolder::current() {
  // Opened as "." so that the folder is the one the process is in, whatever
  // its absolute path spells; the path is only kept for messages.
  GuardedFolder out(std::string("."));
  char buf[PATH_MAX];
  out.path_ = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  return out;
}

GuardedFolder::GuardedFolder(GuardedFolder &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

GuardedFolder &GuardedFolder::operator=(GuardedFolder &&other) noexcept {
  if (this != &other) {
    closeKeepingErrno(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

GuardedFolder::~GuardedFolder() { closeKeepingErrno(fd_); }

void GuardedFolder::forceWalkForTesting(bool on) { forceWalk = on; }

std::optional<std::string> GuardedFolder::resolve(std::string_view relative) const {
  std::vector<std::string> parts;
  if (!splitRelative(relative, parts)) return std::nullopt;
  if (parts.empty()) return std::string();
  Fd current;
  std::string path;
  size_t reached = 0;
  if (!walkFolders(fd_, parts, parts.size() - 1, false, current, path, reached)) return std::nullopt;
  if (reached == parts.size() - 1) {
    const std::optional<std::string> leaf = findComponent(current.fd, parts.back());
    if (!leaf && errno != ENOENT) return std::nullopt;
    if (!path.empty()) path += '/';
    path += leaf ? *leaf : parts.back();
    return path;
  }
  // A missing folder: the rest is kept as spelled.
  for (size_t i = reached; i < parts.size(); ++i) {
    if (!path.empty()) path += '/';
    path += parts[i];
  }
  return path;
}

bool GuardedFolder::createFolders(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, true, r)) return false;
  if (r.leaf.empty()) return true;
  if (!r.exists && makeFolderAt(fd_, r.parent.fd, r.parentPath, r.leaf) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  return false;
}

File GuardedFolder::openForReading(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return File();
  if (r.leaf.empty()) {
    errno = EISDIR;
    return File();
  }
  const int fd = ::openat(r.parent.fd, r.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? File() : File(fd);
}

File GuardedFolder::openForAppending(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return File();
  if (r.leaf.empty()) {
    errno = EISDIR;
    return File();
  }
  FolderChange change(r.parent.fd);
  const int fd = ::openat(r.parent.fd, r.leaf.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0 && !r.exists) {
    change.added(r.leaf);
    noteFolderChange(fd_, r.parentPath);
  }
  return fd < 0 ? File() : File(fd);
}

File GuardedFolder::openForLocking(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return File();
  if (r.leaf.empty()) {
    errno = EISDIR;
    return File();
  }
  FolderChange change(r.parent.fd);
  int fd = ::openat(r.parent.fd, r.leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd >= 0 && !r.exists) {
    change.added(r.leaf);
    noteFolderChange(fd_, r.parentPath);
  }
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    const int saved = errno;
    fd = ::openat(r.parent.fd, r.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) errno = saved;
  }
  return fd < 0 ? File() : File(fd);
}

std::optional<EntryStat> GuardedFolder::stat(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return std::nullopt;
  struct stat st;
  if (r.leaf.empty() ? ::fstat(r.parent.fd, &st) != 0
                     : ::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  EntryStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode))
    out.type = EntryType::File;
  else if (S_ISDIR(st.st_mode))
    out.type = EntryType::Folder;
  else if (S_ISLNK(st.st_mode))
    out.type = EntryType::Link;
  return out;
}

std::optional<std::vector<std::string>> GuardedFolder::listFolder(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return std::nullopt;
  Fd folder(openFolderAt(r.parent.fd, r.leaf.empty() ? "." : r.leaf)); // own offset for reading
  if (folder.fd < 0) return std::nullopt;
  DIR *dir = ::fdopendir(folder.fd);
  if (!dir) return std::nullopt;
  folder.release();
  std::vector<std::string> names;
  while (dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The workspace folder for temporary files, made when missing, and its path
// relative to the game folder.
bool openWorkspaceFolder(int root, Fd &dir, std::string &path) {
  Resolved r;
  if (!resolveBelow(root, kWorkspaceTempFolder, true, r)) return false;
  if (!r.exists && makeFolderAt(root, r.parent.fd, r.parentPath, r.leaf) != 0 && errno != EEXIST) return false;
  dir = Fd(openFolderAt(r.parent.fd, r.leaf));
  path = (r.parentPath.empty() ? "" : r.parentPath + "/") + r.leaf;
  return dir.fd >= 0;
}

// A name for a temporary file that no other process or thread picks.
std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  char name[64];
  std::snprintf(name, sizeof name, "part-%d-%u-%08x", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned>(random()));
  return name;
}

} // namespace

TempFile GuardedFolder::createTemporary() const {
  TempFile temp;
  Fd dir;
  std::string dirPath;
  if (!openWorkspaceFolder(fd_, dir, dirPath)) return temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporaryName();
    FolderChange change(dir.fd);
    const int fd = ::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) change.added(name);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return temp;
    }
    return adoptTemporary(fd, dir.release(), name, dirPath + "/" + name);
  }
  errno = EEXIST;
  return temp;
}

TempFile GuardedFolder::adoptTemporary(File::Native fd, File::Native dirFd, const std::string &name,
                                       std::string path) const {
  TempFile temp;
  temp.file_ = File(fd);
  temp.dirFd_ = dirFd;
  temp.name_ = name;
  temp.path_ = std::move(path);
  temp.rootFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (temp.rootFd_ < 0) temp.discard(); // deletes the file and closes both descriptors
  return temp;
}

TempFile GuardedFolder::takeAsTemporary(std::string_view relative) const {
  TempFile temp;
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return temp;
  if (r.leaf.empty() || !r.exists) {
    errno = r.leaf.empty() ? EISDIR : ENOENT;
    return temp;
  }
  struct stat st;
  if (::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return temp;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
    return temp;
  }
  Fd dir;
  std::string dirPath;
  if (!openWorkspaceFolder(fd_, dir, dirPath)) return temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporaryName();
    FolderChange source(r.parent.fd);
    if (!renameBetween(fd_, Place{r.parent.fd, r.parentPath, r.leaf}, Place{dir.fd, dirPath, name},
                       CommitMode::NoReplace)) {
      if (errno == EEXIST) continue;
      return temp;
    }
    source.removed(r.leaf);
    // Opened by its new name, never through a link (another process could
    // have put one there meanwhile).
    const int fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ErrnoKeeper keep;
      ::unlinkat(dir.fd, name.c_str(), 0);
      return temp;
    }
    return adoptTemporary(fd, dir.release(), name, dirPath + "/" + name);
  }
  errno = EEXIST;
  return temp;
}

bool GuardedFolder::writeFileAtomically(std::string_view relative, std::string_view content) const {
  TempFile temp = createTemporary();
  if (!temp.valid()) return false;
  if (!temp.write(content.data(), content.size()) || ::fdatasync(static_cast<int>(temp.file().native())) != 0) {
    temp.discard();
    return false;
  }
  if (!temp.commit(relative, CommitMode::Replace)) return false;
  // Its new name is durable at once, as the file it replaced was.
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return false;
  return ::fsync(r.parent.fd) == 0;
}

bool GuardedFolder::flushFile(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return false;
  if (r.leaf.empty() || !r.exists) {
    errno = r.leaf.empty() ? EISDIR : ENOENT;
    return false;
  }
  Fd file(::openat(r.parent.fd, r.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return file.fd >= 0 && ::fdatasync(file.fd) == 0;
}

void GuardedFolder::noteChangedFile(std::string_view relative) const {
  const std::optional<std::string> path = resolve(relative);
  if (path) noteFileChange(fd_, *path);
}

namespace {

// Opens the entry at the on-disk path PATH below ROOT for flushing: a file
// read-only, never through a link. -1 with errno (ENOENT when it is gone).
int openForFlush(int root, const std::string &path, bool folder) {
  Resolved r;
  if (!resolveBelow(root, path, false, r)) return -1;
  if (r.leaf.empty()) return folder ? r.parent.release() : (errno = EISDIR, -1);
  if (!r.exists) {
    errno = ENOENT;
    return -1;
  }
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  return ::openat(r.parent.fd, r.leaf.c_str(), flags);
}

// An entry gone since it was recorded has nothing left to flush: its
// removal is an entry of a folder that is flushed too.
bool goneSince(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// Files flushed at a time: each is open from the start of its write-out to
// the end of its flush.
constexpr size_t kFlushBatch = 256;
// Flushes that run side by side.
constexpr size_t kFlushThreads = 32;

// Calls WORK(i) for every i below N, on up to kFlushThreads threads (this one
// among them); on this thread alone when no thread can be started.
template <class Work> void inParallel(size_t n, const Work &work) {
  std::atomic<size_t> next{0};
  const auto drain = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;)
      work(i);
  };
  std::vector<std::thread> helpers;
  try {
    for (size_t t = 1; t < std::min(n, kFlushThreads); ++t)
      helpers.emplace_back(drain);
  } catch (const std::system_error &) {
    // Fewer helpers, or none: the rest is done here.
  }
  drain();
  for (std::thread &helper : helpers)
    helper.join();
}

// Flushes the files in FILES below ROOT: write-out started for a batch at a
// time and waited for before any flush, so the disk sees one stream and one
// journal commit serves many files, and the flushes side by side, so that the
// disk's cache flushes they ask for are merged. ON_FAILED(i, errno) after a
// failure; a file gone meanwhile has nothing to flush.
template <class Failed>
void flushFiles(int root, const std::vector<const std::string *> &files, const Failed &onFailed) {
  std::vector<std::pair<int, size_t>> open;
  const auto flushBatch = [&] {
    inParallel(open.size(), [&](size_t i) {
      const int fd = open[i].first;
      waitForWriteOut(fd);
      if (::fdatasync(fd) != 0) onFailed(open[i].second, errno);
      ::close(fd);
    });
    open.clear();
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const int fd = openForFlush(root, *files[i], false);
    if (fd < 0) {
      if (!goneSince(errno)) onFailed(i, errno);
      continue;
    }
    startWriteOut(fd);
    open.emplace_back(fd, i);
    if (open.size() == kFlushBatch) flushBatch();
  }
  flushBatch();
}

} // namespace

bool GuardedFolder::makeChangesDurable(std::string *failedPath) const {
  std::pair<dev_t, ino_t> key;
  if (!rootKey(fd_, key)) return false;
  std::set<std::string> files, folders;
  {
    std::lock_guard<std::mutex> lock(changesLock);
    const auto it = changesByRoot.find(key);
    if (it == changesByRoot.end()) return true;
    files.swap(it->second.files);
    folders.swap(it->second.folders);
  }
  std::mutex failLock;
  int error = 0;
  std::string failed;
  const auto fail = [&](const std::string &path, int why) {
    std::lock_guard<std::mutex> guard(failLock);
    if (!error) {
      error = why;
      failed = path;
    }
  };
  // File data first.
  std::vector<const std::string *> paths;
  for (const std::string &file : files)
    paths.push_back(&file);
  flushFiles(fd_, paths, [&](size_t i, int why) { fail(*paths[i], why); });
  // Then the folders, deepest first, so that a folder's entries are on disk
  // before the entry that names it; the folders of one depth side by side.
  std::map<size_t, std::vector<const std::string *>, std::greater<size_t>> byDepth;
  for (const std::string &folder : folders)
    byDepth[folder.empty() ? 0 : 1 + std::count(folder.begin(), folder.end(), '/')].push_back(&folder);
  for (const auto &depthAndLevel : byDepth) {
    const std::vector<const std::string *> &level = depthAndLevel.second;
    inParallel(level.size(), [&](size_t i) {
      const std::string &folder = *level[i];
      const int fd = openForFlush(fd_, folder, true);
      if (fd < 0) {
        if (!goneSince(errno)) fail(folder, errno);
        return;
      }
      if (::fsync(fd) != 0) fail(folder, errno);
      ::close(fd);
    });
  }
  if (!error) return true;
  // Kept for the next step: nothing is taken as durable that was not made so.
  {
    std::lock_guard<std::mutex> guard(changesLock);
    ChangeSet &kept = changesByRoot[key];
    kept.files.insert(files.begin(), files.end());
    kept.folders.insert(folders.begin(), folders.end());
  }
  if (failedPath) *failedPath = failed;
  errno = error;
  return false;
}

namespace {

// Resolves the two sides of a rename or link: FROM must exist, neither may be
// the game folder itself.
bool resolveMove(int root, std::string_view from, std::string_view to, Resolved &source, Resolved &target) {
  return resolveExistingEntry(root, from, source) && resolveEntry(root, to, target);
}

} // namespace

bool GuardedFolder::rename(std::string_view from, std::string_view to, CommitMode mode) const {
  Resolved source, target;
  if (!resolveMove(fd_, from, to, source, target)) return false;
  return renameBetween(fd_, Place{source.parent.fd, source.parentPath, source.leaf},
                       Place{target.parent.fd, target.parentPath, target.leaf}, mode);
}

bool GuardedFolder::linkFile(std::string_view from, std::string_view to) const {
  Resolved source, target;
  if (!resolveMove(fd_, from, to, source, target)) return false;
  if (target.exists) {
    errno = EEXIST;
    return false;
  }
  FolderChange change(target.parent.fd);
  if (::linkat(source.parent.fd, source.leaf.c_str(), target.parent.fd, target.leaf.c_str(), 0) != 0) return false;
  change.added(target.leaf);
  noteFolderChange(fd_, target.parentPath);
  return true;
}

bool GuardedFolder::deleteFile(std::string_view relative) const {
  Resolved r;
  if (!resolveExistingEntry(fd_, relative, r)) return false;
  struct stat st;
  if (::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  FolderChange change(r.parent.fd);
  if (::unlinkat(r.parent.fd, r.leaf.c_str(), 0) != 0) return false;
  change.removed(r.leaf);
  noteFileRemoved(fd_, joinPath(r.parentPath, r.leaf));
  return true;
}

bool GuardedFolder::deleteTree(std::string_view relative) const {
  Resolved r;
  if (!resolveExistingEntry(fd_, relative, r)) return false;
  struct stat st;
  if (::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(r.parent.fd, r.leaf.c_str(), 0) != 0) return false;
    noteFolderChange(fd_, r.parentPath);
    return true;
  }
  const int folder = openFolderAt(r.parent.fd, r.leaf);
  if (folder < 0) return false;
  const bool emptied = emptyFolder(folder);
  // A folder that could not be emptied stays, with some of its entries gone.
  if (!emptied) noteFolderChange(fd_, joinPath(r.parentPath, r.leaf));
  if (::unlinkat(r.parent.fd, r.leaf.c_str(), AT_REMOVEDIR) != 0) return false;
  noteFolderChange(fd_, r.parentPath);
  if (!emptied) errno = EIO;
  return emptied;
}

void TempFile::discard() {
  ErrnoKeeper keep;
  file_.close();
  if (dirFd_ >= 0) {
    if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
    ::close(dirFd_);
  }
  if (rootFd_ >= 0) ::close(rootFd_);
  dirFd_ = -1;
  rootFd_ = -1;
  name_.clear();
}

void TempFile::beginWriteOut(std::string_view target) {
  if (!inWorkspace(target)) startWriteOutWhenLarge(static_cast<int>(file_.native()));
}

bool TempFile::renameInto(std::string_view target, CommitMode mode) {
  Resolved r;
  if (!resolveEntry(rootFd_, target, r)) return false;
  const std::string tempFolder = folderPart(path_);
  return renameBetween(rootFd_, Place{static_cast<int>(dirFd_), tempFolder, name_},
                       Place{r.parent.fd, r.parentPath, r.leaf}, mode);
}

} // namespace platform
