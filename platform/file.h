#pragma once
// An open file, owned: a descriptor on POSIX systems, a handle on Windows.
// A file is read or written either at given offsets or front to back, not
// both: whether an offset read moves the position differs between systems.
// Paths given to the opening functions
// are absolute (or relative to the working folder) and taken exactly as they
// are, in UTF-8; game paths go through platform::GuardedFolder instead. Every
// failure returns false, -1 or none and leaves the reason in errno
// (platform::lastSystemError()).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

class File {
public:
  // The system's own value: an int descriptor, or a HANDLE, widened.
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  File() = default;
  explicit File(Native native) : native_(native) {}
  File(File &&other) noexcept : native_(other.native_) { other.native_ = kInvalid; }
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File();

  bool valid() const { return native_ != kInvalid; }
  Native native() const { return native_; }
  // Gives the system's value up; the caller closes it.
  Native release();

  // An existing file, for reading.
  static File openForReading(const std::string &path);
  // An existing file, for writing in place (a device, a pipe).
  static File openForWriting(const std::string &path);
  // An existing file, for reading and writing.
  static File openForUpdate(const std::string &path);
  // A file for reading and writing: made when missing, emptied when there.
  // EXCLUSIVE fails (EEXIST) when anything is there, a link included. MODE:
  // the permission bits of a new file (POSIX systems), 0600 for a secret.
  static File create(const std::string &path, bool exclusive, unsigned mode = 0644);

  // Reads up to N bytes at the current position: the count (0 at the end),
  // or -1.
  std::int64_t read(void *buffer, std::size_t n);
  // Reads up to N bytes at OFFSET, fewer only at the end of the file: the
  // count, or -1.
  std::int64_t readAt(void *buffer, std::size_t n, std::uint64_t offset) const;
  // Writes all of DATA at the current position (retrying short writes).
  bool write(const void *data, std::size_t size);
  // Writes all of DATA at OFFSET.
  bool writeAt(const void *data, std::size_t size, std::uint64_t offset);
  // Moves the current position.
  bool seek(std::uint64_t offset);
  // Cuts or extends the file to SIZE bytes.
  bool truncate(std::uint64_t size);
  // Flushes the file's data (and what is needed to read it back) to disk.
  bool sync();
  // The file's size; none when it cannot be told.
  std::optional<std::uint64_t> size() const;
  // True for a regular file (not a folder, device or pipe).
  bool isRegular() const;
  // What tells this file from every other one while it exists: device and
  // inode, or volume and file index.
  struct Identity {
    std::uint64_t device = 0, node = 0;
  };
  std::optional<Identity> identity() const;
  // Takes the exclusive lock of the whole file without waiting; false with
  // EWOULDBLOCK when another open file holds it. Released when the file is
  // closed, however the process ends.
  bool tryLock();
  // Sets the permission bits (POSIX systems; Windows has none to set).
  bool setPermissions(unsigned mode);
  // Sets the modification time, in seconds and nanoseconds since 1970.
  bool setModificationTime(std::int64_t seconds, long nanoseconds);
  // Closes the file; false when the system reports a failure (a full disk may
  // only show here). The file is closed either way.
  bool close();

private:
  Native native_ = kInvalid;
};

// Paths taken exactly as they are, for an operator's files; game paths go
// through platform::GuardedFolder.
// True when something is at PATH that is neither a regular file nor a folder
// (a device, a pipe): such a target is written in place, never replaced.
bool isSpecialFile(const std::string &path);
// Renames FROM to TO in one step, replacing a file at TO.
bool renamePath(const std::string &from, const std::string &to);
// Where PATH leads once every symbolic link on its last component is
// followed (PATH itself when it is no link; the last link's target when that
// is missing, a file to be made there). None with errno on a failure or a
// loop. Windows: PATH itself.
std::optional<std::string> linkTarget(const std::string &path);
// The permission bits of the file at PATH (POSIX systems); none when it
// cannot be told or the system has none.
std::optional<unsigned> permissionsOf(const std::string &path);
// Makes TO a second name of the file FROM (a hard link); fails (EEXIST) when
// TO exists, never replacing it.
bool linkPath(const std::string &from, const std::string &to);
// Deletes the file at PATH (never a folder).
bool deletePath(const std::string &path);
// Makes the entries of the folder at PATH (names made, renamed or deleted)
// durable, where the system needs to be told (POSIX systems; on Windows the
// file system's journal does it).
bool syncFolder(const std::string &path);

// Reads up to N bytes at OFFSET of the file behind the C stream STREAM,
// without moving the stream's position: the count, or -1.
std::int64_t readAtStream(std::FILE *stream, void *buffer, std::size_t n, std::uint64_t offset);

// Moves the C stream STREAM to OFFSET from its start, with 64-bit offsets on
// every system.
bool seekStream(std::FILE *stream, std::uint64_t offset);
// The size of the file behind STREAM, leaving the stream at its end.
std::optional<std::uint64_t> streamSize(std::FILE *stream);

// Opens PATH (UTF-8, taken as it is) as a C stream with the C library's MODE.
std::FILE *openStream(const std::string &path, const char *mode);

} // namespace platform
