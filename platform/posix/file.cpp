#include "platform/file.h"

#include "platform/posix/fd_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

int fdOf(File::Native native) { return static_cast<int>(native); }

File openWith(const std::string &path, int flags, unsigned mode = 0644) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  return fd < 0 ? File() : File(fd);
}

} // namespace

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    close();
    native_ = other.native_;
    other.native_ = kInvalid;
  }
  return *this;
}

File::~File() {
  const int saved = errno;
  close();
  errno = saved;
}

File::Native File::release() {
  const Native n = native_;
  native_ = kInvalid;
  return n;
}

File File::openForReading(const std::string &path) { return openWith(path, O_RDONLY); }

File File::openForWriting(const std::string &path) { return openWith(path, O_WRONLY); }

File File::openForUpdate(const std::string &path) { return openWith(path, O_RDWR); }

File File::create(const std::string &path, bool exclusive, unsigned mode) {
  return openWith(path, O_RDWR | O_CREAT | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC), mode);
}

std::int64_t File::read(void *buffer, std::size_t n) { return posix::readSome(fdOf(native_), buffer, n); }

std::int64_t File::readAt(void *buffer, std::size_t n, std::uint64_t offset) const {
  return posix::preadAll(fdOf(native_), buffer, n, offset);
}

bool File::write(const void *data, std::size_t size) { return posix::writeAll(fdOf(native_), data, size); }

bool File::writeAt(const void *data, std::size_t size, std::uint64_t offset) {
  return posix::pwriteAll(fdOf(native_), data, size, offset);
}

bool File::seek(std::uint64_t offset) { return ::lseek(fdOf(native_), static_cast<off_t>(offset), SEEK_SET) >= 0; }

bool File::truncate(std::uint64_t size) { return ::ftruncate(fdOf(native_), static_cast<off_t>(size)) == 0; }

bool File::sync() { return ::fsync(fdOf(native_)) == 0; }

std::optional<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fdOf(native_), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<File::Identity> File::identity() const {
  struct stat st;
  if (::fstat(fdOf(native_), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool File::isRegular() const {
  struct stat st;
  return ::fstat(fdOf(native_), &st) == 0 && S_ISREG(st.st_mode);
}

bool File::tryLock() {
  for (;;) {
    if (::flock(fdOf(native_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool File::setPermissions(unsigned mode) { return ::fchmod(fdOf(native_), static_cast<mode_t>(mode)) == 0; }

bool File::setModificationTime(std::int64_t seconds, long nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = nanoseconds;
  return ::futimens(fdOf(native_), times) == 0;
}

bool File::close() {
  if (native_ == kInvalid) return true;
  const int fd = fdOf(native_);
  native_ = kInvalid;
  return ::close(fd) == 0;
}

std::int64_t readAtStream(std::FILE *stream, void *buffer, std::size_t n, std::uint64_t offset) {
  if (!stream) return -1;
  File borrowed(::fileno(stream));
  const std::int64_t r = borrowed.readAt(buffer, n, offset);
  borrowed.release();
  return r;
}

bool isSpecialFile(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool renamePath(const std::string &from, const std::string &to) { return ::rename(from.c_str(), to.c_str()) == 0; }

std::optional<std::string> linkTarget(const std::string &path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at; // a file to be made, where the last link points
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::string pointed(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), &pointed[0], pointed.size());
    if (n < 0) return std::nullopt;
    pointed.resize(static_cast<std::size_t>(n));
    if (pointed.empty()) {
      errno = ENOENT;
      return std::nullopt;
    }
    const std::size_t slash = at.rfind('/');
    at = pointed[0] == '/' || slash == std::string::npos ? pointed : at.substr(0, slash + 1) + pointed;
  }
  errno = ELOOP;
  return std::nullopt;
}

std::optional<unsigned> permissionsOf(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool linkPath(const std::string &from, const std::string &to) { return ::link(from.c_str(), to.c_str()) == 0; }

bool deletePath(const std::string &path) { return ::unlink(path.c_str()) == 0; }

bool syncFolder(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool seekStream(std::FILE *stream, std::uint64_t offset) {
  return ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::optional<std::uint64_t> streamSize(std::FILE *stream) {
  if (::fseeko(stream, 0, SEEK_END) != 0) return std::nullopt;
  const off_t end = ::ftello(stream);
  if (end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

std::FILE *openStream(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }

} // namespace platform
