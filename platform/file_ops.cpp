#include "platform/file_ops.h"

#include "platform/win_path.h"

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

CreateFolderResult createFolder(const std::string& path) {
  if (::mkdir(nativePath(path).c_str(), 0755) == 0) return CreateFolderResult::Created;
  return errno == EEXIST ? CreateFolderResult::AlreadyExists : CreateFolderResult::Failed;
}

bool moveFile(const std::string& from, const std::string& to) {
  const std::string src = nativePath(from), dst = nativePath(to);
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // File systems without the no-replace rename: test, then rename.
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(src.c_str(), dst.c_str()) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
  return ::rename(nativePath(from).c_str(), nativePath(to).c_str()) == 0;
}

bool deleteFile(const std::string& path) { return ::unlink(nativePath(path).c_str()) == 0; }

bool deleteTree(const std::string& path) {
  std::error_code ec;
  const fs::path p(nativePath(path));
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

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(nativePath(path).c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(nativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(nativePath(path).c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(nativePath(path).c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool writeFileAtomically(const std::string& path, const std::string& content) {
  const std::string target = nativePath(path);
  const std::string temp = target + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  return true;
}

std::string programFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return currentFolder();
  buf[n] = '\0';
  return fs::path(buf).parent_path().string();
}

std::string currentFolder() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

} // namespace platform
