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
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

const char *const kWorkspaceTempFolder = "patcher\\tmp";

namespace {

std::atomic<bool> forceWalk{false};
// Cleared once the kernel answers ENOSYS.
std::atomic<bool> haveOpenat2{true};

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

// mkdirat, told to the name cache.
int makeFolderAt(int dirFd, const std::string &name) {
  FolderChange change(dirFd);
  const int r = ::mkdirat(dirFd, name.c_str(), 0755);
  if (r == 0) change.added(name);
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

bool writeAll(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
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

// The rename, told to the name cache. The name left behind is not told: a
// cached name that is gone is harmless.
bool renameBetween(int fromDir, const std::string &from, int toDir, const std::string &to, CommitMode mode) {
  FolderChange change(toDir);
  if (!renameOrLink(fromDir, from, toDir, to, mode)) return false;
  change.added(to);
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
      if (makeFolderAt(current.fd, part) != 0 && errno != EEXIST) return false;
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
  if (!r.exists && makeFolderAt(r.parent.fd, r.leaf) != 0 && errno != EEXIST) return false;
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
  if (fd >= 0 && !r.exists) change.added(r.leaf);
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
  if (fd >= 0 && !r.exists) change.added(r.leaf);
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
  if (!r.exists && makeFolderAt(r.parent.fd, r.leaf) != 0 && errno != EEXIST) return false;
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
    if (!renameBetween(r.parent.fd, r.leaf, dir.fd, name, CommitMode::NoReplace)) {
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
  if (!temp.write(content.data(), content.size())) {
    temp.discard();
    return false;
  }
  return temp.commit(relative, CommitMode::Replace, true);
}

namespace {

// Resolves the two sides of a rename or link: FROM must exist, neither may be
// the game folder itself.
bool resolveMove(int root, std::string_view from, std::string_view to, Resolved &source, Resolved &target) {
  if (!resolveBelow(root, from, false, source)) return false;
  if (source.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  if (!source.exists) {
    errno = ENOENT;
    return false;
  }
  if (!resolveBelow(root, to, false, target)) return false;
  if (target.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  return true;
}

} // namespace

bool GuardedFolder::rename(std::string_view from, std::string_view to, CommitMode mode) const {
  Resolved source, target;
  if (!resolveMove(fd_, from, to, source, target)) return false;
  return renameBetween(source.parent.fd, source.leaf, target.parent.fd, target.leaf, mode);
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
  return true;
}

bool GuardedFolder::deleteFile(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return false;
  if (r.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  if (!r.exists) {
    errno = ENOENT;
    return false;
  }
  struct stat st;
  if (::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  FolderChange change(r.parent.fd);
  if (::unlinkat(r.parent.fd, r.leaf.c_str(), 0) != 0) return false;
  change.removed(r.leaf);
  return true;
}

bool GuardedFolder::deleteTree(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(fd_, relative, false, r)) return false;
  if (r.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  if (!r.exists) {
    errno = ENOENT;
    return false;
  }
  struct stat st;
  if (::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(r.parent.fd, r.leaf.c_str(), 0) == 0;
  const int folder = openFolderAt(r.parent.fd, r.leaf);
  if (folder < 0) return false;
  const bool emptied = emptyFolder(folder);
  if (::unlinkat(r.parent.fd, r.leaf.c_str(), AT_REMOVEDIR) != 0) return false;
  if (!emptied) errno = EIO;
  return emptied;
}

TempFile::TempFile(TempFile &&other) noexcept
    : rootFd_(other.rootFd_), file_(std::move(other.file_)), dirFd_(other.dirFd_), name_(std::move(other.name_)),
      path_(std::move(other.path_)) {
  other.rootFd_ = -1;
  other.dirFd_ = -1;
}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
  if (this != &other) {
    discard();
    rootFd_ = other.rootFd_;
    file_ = std::move(other.file_);
    dirFd_ = other.dirFd_;
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    other.rootFd_ = -1;
    other.dirFd_ = -1;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

bool TempFile::write(const void *data, std::size_t size) {
  if (!file_.valid()) {
    errno = EBADF;
    return false;
  }
  return writeAll(static_cast<int>(file_.native()), data, size);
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

std::string TempFile::release() {
  if (name_.empty() || (file_.valid() && !close())) return std::string();
  std::string path = path_;
  name_.clear(); // kept on disk
  discard();
  return path;
}

bool TempFile::close(bool sync) {
  if (!file_.valid()) {
    errno = EBADF;
    return false;
  }
  const bool synced = !sync || file_.sync();
  const int saved = errno;
  const bool closed = file_.close();
  if (synced && closed) return true;
  if (!synced) errno = saved;
  discard();
  return false;
}

bool TempFile::commit(std::string_view target, CommitMode mode, bool sync) {
  return commitOrKeep(target, mode, sync, false);
}

bool TempFile::tryCommit(std::string_view target, CommitMode mode, bool sync) {
  return commitOrKeep(target, mode, sync, true);
}

bool TempFile::commitOrKeep(std::string_view target, CommitMode mode, bool sync, bool keep) {
  // Closed by an earlier try that kept the file: only the rename is left.
  if (rootFd_ < 0 || dirFd_ < 0 || name_.empty()) {
    errno = EBADF;
    return false;
  }
  const auto failed = [&] {
    if (!keep) discard();
    return false;
  };
  // The content may be short when the close fails: never kept for another try.
  if (file_.valid() && !close(sync)) return false;
  Resolved r;
  if (!resolveBelow(rootFd_, target, false, r)) return failed();
  if (r.leaf.empty()) {
    errno = EPERM;
    return failed();
  }
  if (!renameBetween(dirFd_, name_, r.parent.fd, r.leaf, mode)) return failed();
  name_.clear();
  discard();
  return true;
}

} // namespace platform
