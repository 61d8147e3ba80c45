#pragma once
// The one way to create, write, rename, link or delete below the game folder.
//
// The game folder is opened once by its absolute path and kept as a folder
// descriptor; that path is never converted or looked at again. Every path
// handed to the operations below is relative to it and in Windows form ('\'
// or '/' between components). It is resolved one component at a time below
// the folder descriptor:
//
// - no link is ever followed: a component that is a link stops the walk
//   (ELOOP), wherever the link points; the last component may be a link only
//   where the operation acts on the link itself (stat, delete, rename);
// - "." is passed over and ".." goes back one component of the path walked so
//   far; a path that would climb above the game folder, or that is absolute
//   ("/x", "\x", "C:x"), is refused (EXDEV);
// - an existing component is matched exactly first, then without regard to
//   ASCII case, as the Windows game sees its files; a component that does not
//   exist yet is created as spelled.
//
// Where the kernel has openat2 the exactly spelled path is opened in one call
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, and the
// per-component walk (openat with O_NOFOLLOW) runs only when a component is
// missing or spelled in another case; without openat2 (ENOSYS) the walk does
// all of it. Every failure returns false, -1 or none and leaves the reason in
// errno (platform::lastSystemError()).
#include "platform/file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The workspace folder for temporary files, on the game folder's file system
// so that a commit is one rename.
extern const char *const kWorkspaceTempFolder; // "patcher\tmp"

enum class EntryType { File, Folder, Link, Other };

struct EntryStat {
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
};

enum class CommitMode { Replace, NoReplace };

class GuardedFolder;

// A temporary file in the workspace folder, open for writing. Deleted when it
// goes away uncommitted.
class TempFile {
public:
  TempFile() = default;
  TempFile(TempFile &&other) noexcept;
  TempFile &operator=(TempFile &&other) noexcept;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile();

  bool valid() const { return file_.valid(); }
  // The open file, for writing at offsets, cutting to size and the like; the
  // TempFile keeps owning it.
  File &file() { return file_; }
  // The file's path relative to the game folder (for messages).
  const std::string &path() const { return path_; }

  // Writes all of DATA (retrying short writes); false with errno on failure.
  bool write(const void *data, std::size_t size);
  // Closes the file; it stays for commit. On failure it is deleted.
  bool close();
  // Moves the file to TARGET (relative to the game folder; the folder that
  // holds it must exist). Replace renames over an existing file in one step;
  // NoReplace fails with EEXIST when TARGET exists. On failure the temporary
  // file is deleted. The file's data and its new name become durable at the
  // game folder's next GuardedFolder::makeChangesDurable.
  bool commit(std::string_view target, CommitMode mode = CommitMode::Replace);
  // As commit, but a failure keeps the (closed) temporary file, so that it
  // can be committed under another name or discarded.
  bool tryCommit(std::string_view target, CommitMode mode = CommitMode::Replace);
  // Deletes the temporary file.
  void discard();
  // Closes the complete file and gives it up: it stays in the workspace
  // folder under the returned path (relative to the game folder), to be
  // renamed into place or deleted by that path, and holds no descriptor.
  // "" (the file deleted) when the close fails.
  std::string release();

private:
  friend class GuardedFolder;
  bool commitOrKeep(std::string_view target, CommitMode mode, bool keep);
  // Each system's own steps. Starts the open file's way to the disk where
  // that pays, before it is closed to go to TARGET ("" when it is kept to be
  // put in place later).
  void beginWriteOut(std::string_view target);
  // Renames the closed file to TARGET; false with errno, the file left where
  // it is.
  bool renameInto(std::string_view target, CommitMode mode);

  File::Native rootFd_ = File::kInvalid; // the game folder
  File file_;
  File::Native dirFd_ = File::kInvalid; // the workspace folder
  std::string name_;
  std::string path_;
};

class GuardedFolder {
public:
  // Opens the folder at ABSOLUTE (taken as it is, '\' included). Check valid().
  explicit GuardedFolder(const std::string &absolute);
  // The working folder (the game folder), by its absolute path.
  static GuardedFolder current();
  GuardedFolder(GuardedFolder &&other) noexcept;
  GuardedFolder &operator=(GuardedFolder &&other) noexcept;
  GuardedFolder(const GuardedFolder &) = delete;
  GuardedFolder &operator=(const GuardedFolder &) = delete;
  ~GuardedFolder();

  bool valid() const { return fd_ != File::kInvalid; }
  const std::string &absolutePath() const { return path_; }

  // The path as it is on disk, relative to the game folder with '/' between
  // components: existing components in their on-disk spelling, missing ones
  // as spelled. None when a component is a link or a file, or the path
  // climbs out. An empty path is the game folder itself ("").
  std::optional<std::string> resolve(std::string_view relative) const;

  // Creates the folder and every missing folder above it, as spelled. An
  // existing folder is fine; an existing file or link is not (ENOTDIR/ELOOP).
  bool createFolders(std::string_view relative) const;
  // Opens an existing file for reading (never through a link). An invalid
  // File on failure.
  File openForReading(std::string_view relative) const;
  // Opens the file for appending, made as spelled when missing (the folder
  // that holds it must exist; never through a link). An invalid File on
  // failure.
  File openForAppending(std::string_view relative) const;
  // Opens a lock file: for reading and writing, made as spelled when missing,
  // never through a link (ELOOP) and never waiting (a FIFO opens at once; the
  // caller refuses what is no regular file by its type). Where the folder
  // cannot be written, an existing file is opened for reading, which a lock
  // takes as well. An invalid File on failure.
  File openForLocking(std::string_view relative) const;
  // The entry itself (a link is reported as a link). None when missing.
  std::optional<EntryStat> stat(std::string_view relative) const;
  // The names in a folder, without "." and "..", sorted. None when it cannot
  // be listed.
  std::optional<std::vector<std::string>> listFolder(std::string_view relative) const;

  // A new temporary file in the workspace folder (made when missing).
  TempFile createTemporary() const;
  // Moves the file RELATIVE (never a link) into the workspace folder as a
  // temporary file, open for writing at its start with its bytes still in it:
  // written over and cut to size it serves as a new temporary file, without
  // making and freeing a file. An invalid TempFile when that fails; the file
  // is then where it was, or gone when it could not be opened once moved.
  TempFile takeAsTemporary(std::string_view relative) const;
  // Writes CONTENT as the whole file RELATIVE: temporary file, flush, rename,
  // flush of its folder; durable when it returns true.
  bool writeFileAtomically(std::string_view relative, std::string_view content) const;

  // Renames FROM to TO (the folder that holds TO must exist). NoReplace
  // fails with EEXIST when TO exists.
  bool rename(std::string_view from, std::string_view to, CommitMode mode) const;
  // Makes TO a second name of the file FROM (a hard link; FROM stays). Fails
  // with EEXIST when TO exists; FROM is never followed when it is a link.
  bool linkFile(std::string_view from, std::string_view to) const;
  // Deletes a file or a link (never a folder: EISDIR).
  bool deleteFile(std::string_view relative) const;
  // Deletes a file, a link, or a folder with everything in it. Links are
  // removed, never followed. The game folder itself is never deleted (EPERM).
  bool deleteTree(std::string_view relative) const;

  // Durability. Every change made below the game folder through any guarded
  // folder on it (a file committed or renamed into place, a folder made, a
  // rename, a link, a delete) is recorded until the next makeChangesDurable,
  // which makes all of them durable against a power cut in one step: the
  // changed files' data first (written out together, then flushed), then the
  // changed folders, deepest first. Callers never flush single files; they
  // call this where something must be on disk before the next change (the
  // new main archive before it replaces the old one, everything a run did
  // before patcher.file records it). False with the error when a flush fails
  // (a full disk may only show here); FAILEDPATH then names the file or
  // folder, and what was not flushed stays recorded for the next call.
  bool makeChangesDurable(std::string *failedPath = nullptr) const;
  // Makes the data of the file RELATIVE durable now (a partial download kept
  // for the next run, which continues over its bytes).
  bool flushFile(std::string_view relative) const;
  // Records the file RELATIVE, changed by other code (the game's VFS
  // library), for the next makeChangesDurable, with its folder.
  void noteChangedFile(std::string_view relative) const;

  // Tests: use the openat walk only, as on a kernel without openat2.
  static void forceWalkForTesting(bool on);

private:
  // FD, open on NAME in the workspace folder open on DIRFD, as a TempFile
  // that owns both; deleted when the game folder cannot be held for it.
  TempFile adoptTemporary(File::Native fd, File::Native dirFd, const std::string &name, std::string path) const;

  File::Native fd_ = File::kInvalid; // the game folder, open
  std::string path_;
};

} // namespace platform
