/*
 * Implements File, and the helpers for paths and C streams, on Win32 handles. The functions that
 * open a file go through openWith and return a File that owns its handle, or an invalid one.
 * Reads, writes, locks and queries then act on that handle, and system failures pass through
 * win::failWithLastError, which leaves the reason in errno. Ownership moves by assignment or
 * release(), so that one owner closes each handle.
 */
#include "platform/file.h"

#include "platform/win/wide_text.h"
#include "platform/win/win_error.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

HANDLE handleOf(File::Native native) { return reinterpret_cast<HANDLE>(native); }

// Never inherited by the game; shared as POSIX files are, so that a file can
// be renamed or deleted while open.
File openWith(const std::string &path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  const HANDLE h =
      ::CreateFileW(win::wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    win::failWithLastError();
    return File();
  }
  return File(reinterpret_cast<File::Native>(h));
}

// One call moves at most this much, so that a size_t never overflows a DWORD.
constexpr std::size_t kMaxCall = 1u << 30;

// Writes all of DATA, at the handle's position or at *OFFSET. A call that
// succeeds without taking a byte fails as a full disk: nothing says a second
// try would take more, so retrying could spin for ever.
bool writeWhole(HANDLE h, const void *data, std::size_t size, const std::uint64_t *offset) {
  // The loop is needed because a call may take fewer bytes than asked and is capped at kMaxCall: 3
  // GiB takes at least three calls.
  const char *p = static_cast<const char *>(data);
  std::uint64_t at = offset ? *offset : 0;
  while (size > 0) {
    // The 64-bit offset is split in two halves: 4294967301 becomes Offset 5 and OffsetHigh 1.
    // Without OFFSET the structure is not passed, and the handle's own position applies and
    // advances.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD wrote = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(size < kMaxCall ? size : kMaxCall), &wrote, offset ? &where : nullptr))
      return win::failWithLastError();
    if (wrote == 0) return win::failWith(ERROR_DISK_FULL);
    p += wrote;
    at += wrote;
    size -= wrote;
  }
  return true;
}

} // namespace

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the new one replaces it, or it would leak; the other
    // File is emptied so that its destructor does not close what now belongs here.
    close();
    native_ = other.native_;
    other.native_ = kInvalid;
  }
  return *this;
}

File::~File() {
  // A File often goes out of scope while an error is being returned; closing must not replace the
  // errno that the caller is about to read.
  const int saved = errno;
  close();
  errno = saved;
}

// Hands the handle over without closing it: from here on the caller must close it.
File::Native File::release() {
  const Native n = native_;
  native_ = kInvalid;
  return n;
}

File File::openForReading(const std::string &path) { return openWith(path, GENERIC_READ, OPEN_EXISTING); }

File File::openForWriting(const std::string &path) { return openWith(path, GENERIC_WRITE, OPEN_EXISTING); }

File File::openForUpdate(const std::string &path) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
}

// When not exclusive, an existing file is emptied and opened. The last argument is ignored.
File File::create(const std::string &path, bool exclusive, unsigned) {
  // CREATE_NEW fails on anything there, a reparse point included.
  return openWith(path, GENERIC_READ | GENERIC_WRITE, exclusive ? CREATE_NEW : CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | (exclusive ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
}

// Makes a single call, so it may return fewer bytes than asked, at most 1 GiB; 0 means the end and
// -1 a failure.
std::int64_t File::read(void *buffer, std::size_t n) {
  DWORD got = 0;
  if (!::ReadFile(handleOf(native_), buffer, static_cast<DWORD>(n < kMaxCall ? n : kMaxCall), &got, nullptr)) {
    // The writer has closed its end of the pipe, which POSIX systems report as a plain end of
    // input.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    win::failWithLastError();
    return -1;
  }
  return got;
}

// Reads until N bytes are there or the file ends, so a short count means the end. With a 10-byte
// file, 8 bytes asked at offset 6 give 4. A failure returns -1 even when earlier calls of the loop
// delivered bytes.
std::int64_t File::readAt(void *buffer, std::size_t n, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < n) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    const std::size_t want = n - done < kMaxCall ? n - done : kMaxCall;
    DWORD got = 0;
    if (!::ReadFile(handleOf(native_), static_cast<char *>(buffer) + done, static_cast<DWORD>(want), &got, &at)) {
      // A read at an explicit offset at or past the end fails with this code rather than
      // succeeding with no bytes.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      win::failWithLastError();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<std::int64_t>(done);
}

bool File::write(const void *data, std::size_t size) { return writeWhole(handleOf(native_), data, size, nullptr); }

bool File::writeAt(const void *data, std::size_t size, std::uint64_t offset) {
  return writeWhole(handleOf(native_), data, size, &offset);
}

bool File::seek(std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(handleOf(native_), to, nullptr, FILE_BEGIN) || win::failWithLastError();
}

// Sets the length without moving the handle's position, as SetEndOfFile would require; a larger
// SIZE extends the file.
bool File::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFileInformationByHandle(handleOf(native_), FileEndOfFileInfo, &end, sizeof end) ||
         win::failWithLastError();
}

// FlushFileBuffers needs a handle with write access, so this fails on a file from openForReading.
bool File::sync() { return ::FlushFileBuffers(handleOf(native_)) || win::failWithLastError(); }

std::optional<std::uint64_t> File::size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handleOf(native_), &size)) {
    win::failWithLastError();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Volume serial number and 64-bit file index together: two hard links to one file give equal
// identities. Compare them while both files are open, as an index may be used again after a file
// is deleted.
std::optional<File::Identity> File::identity() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handleOf(native_), &info)) {
    win::failWithLastError();
    return std::nullopt;
  }
  return Identity{info.dwVolumeSerialNumber,
                  static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

bool File::isRegular() const {
  // Pipes and consoles are ruled out first, since the query below is meant for files on disk. This
  // path returns false without setting errno.
  if (::GetFileType(handleOf(native_)) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handleOf(native_), &info)) return win::failWithLastError();
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Locks the largest range from offset 0, so an empty file can be locked and later growth is
// covered. Windows enforces the lock: reads and writes of the range through other handles fail
// while it is held.
bool File::tryLock() {
  OVERLAPPED whole{};
  if (::LockFileEx(handleOf(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole))
    return true;
  const DWORD code = ::GetLastError();
  win::failWith(code);
  // Set after failWith, which would overwrite it: callers can tell "held by someone else" from a
  // real failure by EWOULDBLOCK, as with flock().
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) errno = EWOULDBLOCK;
  return false;
}

bool File::setPermissions(unsigned) { return true; }

// 1 second and 500 ns after 1970 become 116444736010000005 ticks; what is below 100 ns is dropped.
// The two null arguments at the end leave the creation and access times as they are.
bool File::setModificationTime(std::int64_t seconds, long nanoseconds) {
  // 100 ns ticks since 1601.
  const std::int64_t ticks = (seconds + 11644473600LL) * 10000000LL + nanoseconds / 100;
  FILETIME when;
  when.dwLowDateTime = static_cast<DWORD>(ticks);
  when.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ::SetFileTime(handleOf(native_), nullptr, nullptr, &when) || win::failWithLastError();
}

bool File::close() {
  if (native_ == kInvalid) return true;
  const HANDLE h = handleOf(native_);
  // Forgotten before the call, so that even after a failed CloseHandle a second close() does
  // nothing.
  native_ = kInvalid;
  return ::CloseHandle(h) || win::failWithLastError();
}

std::int64_t readAtStream(std::FILE *stream, void *buffer, std::size_t n, std::uint64_t offset) {
  if (!stream) return -1;
  const intptr_t h = ::_get_osfhandle(::_fileno(stream));
  if (h == -1) {
    errno = EBADF;
    return -1;
  }
  // A File only on loan: without the release() below, its destructor would close the handle under
  // the stream. The read bypasses the stream's buffer, so data written but not flushed is not
  // seen.
  File borrowed(static_cast<File::Native>(h));
  const std::int64_t r = borrowed.readAt(buffer, n, offset);
  borrowed.release();
  return r;
}

bool isSpecialFile(const std::string &path) {
  // Access 0 asks for no data, only for what the entry is. FILE_FLAG_BACKUP_SEMANTICS lets folders
  // open too; they count as disk files and so are not special. A path that cannot be opened gives
  // false.
  const HANDLE h = ::CreateFileW(win::wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool special = ::GetFileType(h) != FILE_TYPE_DISK;
  ::CloseHandle(h);
  return special;
}

// MOVEFILE_COPY_ALLOWED is left out, so a move of a file to another volume fails instead of
// turning into a copy that is not atomic.
bool renamePath(const std::string &from, const std::string &to) {
  return ::MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) ||
         win::failWithLastError();
}

// Operators' lists are not kept as links on Windows.
std::optional<std::string> linkTarget(const std::string &path) { return path; }

std::optional<unsigned> permissionsOf(const std::string &) { return std::nullopt; }

bool linkPath(const std::string &from, const std::string &to) {
  // CreateHardLinkW takes the new name first, hence the swapped order.
  return ::CreateHardLinkW(win::wide(to).c_str(), win::wide(from).c_str(), nullptr) || win::failWithLastError();
}

bool deletePath(const std::string &path) { return ::DeleteFileW(win::wide(path).c_str()) || win::failWithLastError(); }

bool syncFolder(const std::string &) { return true; }

bool seekStream(std::FILE *stream, std::uint64_t offset) {
  return ::_fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

// Leaves the stream at its end; the caller must seek before reading on.
std::optional<std::uint64_t> streamSize(std::FILE *stream) {
  if (::_fseeki64(stream, 0, SEEK_END) != 0) return std::nullopt;
  const __int64 end = ::_ftelli64(stream);
  if (end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

// Opened through CreateFileW, shared for deletion as every file here is, so
// that an archive open for reading (the main archive in the merge set) can
// still be replaced by rename, as on POSIX systems; the C library's own open
// would keep it from that.
std::FILE *openStream(const std::string &path, const char *mode) {
  // The first letter and a '+' anywhere choose the access, what happens to an existing file, and
  // the descriptor's flags, which must agree with each other: "w+b" gives read and write access,
  // CREATE_ALWAYS and _O_RDWR.
  const std::string m = mode;
  const bool plus = m.find('+') != std::string::npos;
  DWORD access = 0, disposition = 0;
  int flags = _O_BINARY;
  switch (m.empty() ? 'r' : m[0]) {
  case 'r':
    access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
    disposition = OPEN_EXISTING;
    flags |= plus ? _O_RDWR : _O_RDONLY;
    break;
  case 'w':
    access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
    disposition = CREATE_ALWAYS;
    flags |= plus ? _O_RDWR : _O_WRONLY;
    break;
  case 'a':
    access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
    disposition = OPEN_ALWAYS;
    flags |= (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
    break;
  default:
    errno = EINVAL;
    return nullptr;
  }
  File file = openWith(path, access, disposition);
  if (!file.valid()) return nullptr;
  // Ownership passes from the File to the descriptor to the stream. Until this call succeeds the
  // File closes the handle; afterwards closing the descriptor does, and then fclose.
  const int fd = ::_open_osfhandle(static_cast<intptr_t>(file.native()), flags);
  if (fd < 0) return nullptr;
  file.release(); // the descriptor owns the handle now
  std::FILE *stream = ::_fdopen(fd, mode);
  if (!stream) ::_close(fd);
  if (stream && m[0] == 'a') std::fseek(stream, 0, SEEK_END);
  return stream;
}

} // namespace platform
