/*
 * Creates, moves, deletes, queries and lists files and folders by one of two routes: an absolute
 * path goes to plain POSIX or std::filesystem calls, any other to a GuardedFolder opened on the
 * current folder for that one call. pathExists, isFolder and fileSize share entryStat, which makes
 * that choice for them. enterFolder changes the process's folder and so decides where later
 * relative paths lead. Failure details travel in errno, which is set by hand where no system call
 * has set it.
 */
#include "platform/file_ops.h"

#include "platform/guarded_folder.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Relative paths are game paths: they go through the guarded folder, which
// reads them in Windows form. Absolute paths (operators' files named on a
// tool's command line) are taken exactly as they are.
bool isAbsolute(const std::string &path) { return isAbsolutePath(path); }

} // namespace

bool isAbsolutePath(const std::string &path) { return !path.empty() && path[0] == '/'; }

CreateFolderResult createFolder(const std::string &path) {
  if (isAbsolute(path)) {
    if (::mkdir(path.c_str(), 0755) == 0) return CreateFolderResult::Created;
    return errno == EEXIST ? CreateFolderResult::AlreadyExists : CreateFolderResult::Failed;
  }
  const GuardedFolder game = GuardedFolder::current();
  // An entry of any type counts as existing here, a plain file included.
  if (const auto st = game.stat(path)) {
    errno = EEXIST;
    return CreateFolderResult::AlreadyExists;
  }
  // Only ENOENT means the name is free; after any other error the path could not be examined, so
  // nothing is created.
  if (errno != ENOENT) return CreateFolderResult::Failed;
  // One folder: the folder above must exist.
  std::string folder = path;
  // Trailing separators go first, so that "a/b/" gives the parent "a" and not "a/b".
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
    folder.pop_back();
  const size_t slash = folder.find_last_of("/\\");
  if (slash != std::string::npos) {
    const auto parent = game.stat(folder.substr(0, slash));
    if (!parent || parent->type != EntryType::Folder) {
      if (parent) errno = ENOTDIR;
      return CreateFolderResult::Failed;
    }
  }
  // createFolders would also make missing parents; the check above is what limits this call to one
  // level.
  return game.createFolders(path) ? CreateFolderResult::Created : CreateFolderResult::Failed;
}

bool moveFile(const std::string &from, const std::string &to) {
  // One absolute side is enough to send both paths to the system calls, where a relative one is
  // resolved against the current folder without the guarded folder's case matching.
  if (isAbsolute(from) || isAbsolute(to)) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two errors mean that the file system or kernel lacks the no-replace rename, so the
    // code goes on to the check below; any other error is the real result.
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    struct stat st;
    // lstat, unlike stat, also finds a symbolic link whose target is missing, so such a link
    // counts as an existing target.
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  return GuardedFolder::current().rename(from, to, CommitMode::NoReplace);
}

bool replaceFile(const std::string &from, const std::string &to) {
  if (isAbsolute(from) || isAbsolute(to)) return ::rename(from.c_str(), to.c_str()) == 0;
  return GuardedFolder::current().rename(from, to, CommitMode::Replace);
}

bool deleteFile(const std::string &path) {
  if (isAbsolute(path)) return ::unlink(path.c_str()) == 0;
  return GuardedFolder::current().deleteFile(path);
}

bool deleteTree(const std::string &path) {
  if (!isAbsolute(path)) return GuardedFolder::current().deleteTree(path);
  std::error_code ec;
  const fs::path p(path);
  // remove_all treats a missing path as success, so absence is tested first. symlink_status looks
  // at the link itself, which lets a dangling link be deleted.
  if (!fs::exists(fs::symlink_status(p, ec))) {
    errno = ENOENT;
    return false;
  }
  fs::remove_all(p, ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  return true;
}

namespace {

std::optional<EntryStat> entryStat(const std::string &path) {
  if (!isAbsolute(path)) return GuardedFolder::current().stat(path);
  struct stat st;
  // stat follows links, so an absolute path to a link reports its target, while the guarded route
  // reports the link itself as EntryType::Link.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  EntryStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.type = S_ISREG(st.st_mode) ? EntryType::File : S_ISDIR(st.st_mode) ? EntryType::Folder : EntryType::Other;
  return out;
}

} // namespace

bool pathExists(const std::string &path) { return entryStat(path).has_value(); }

bool isFolder(const std::string &path) {
  const auto st = entryStat(path);
  return st && st->type == EntryType::Folder;
}

std::optional<std::uint64_t> fileSize(const std::string &path) {
  const auto st = entryStat(path);
  if (!st) return std::nullopt;
  if (st->type != EntryType::File) {
    errno = EISDIR;
    return std::nullopt;
  }
  return st->size;
}

std::optional<std::vector<std::string>> listFolder(const std::string &path) {
  if (!isAbsolute(path)) return GuardedFolder::current().listFolder(path);
  DIR *dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string programFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return currentFolder();
  // readlink adds no terminator; the byte held back from its size leaves room for this one.
  buf[n] = '\0';
  return fs::path(buf).parent_path().string();
}

bool enterFolder(const std::string &path) { return ::chdir(path.c_str()) == 0; }

std::string currentFolder() {
  std::error_code ec;
  // On failure the error_code overload throws nothing and yields an empty path, so callers get an
  // empty string.
  return fs::current_path(ec).string();
}

} // namespace platform
