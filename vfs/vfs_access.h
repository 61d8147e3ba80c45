#pragma once
// What patch application needs of the game's VFS archive. The full build hands
// the patch run an implementation bound to the global VFS controller
// (vfs/vfs_start.h); the Classic build hands it none. This header needs no
// library, so the patch engine can use it without linking the VFS code.
#include "app/failure.h"

#include <cstddef>
#include <deque>
#include <string>

class VfsAccess {
public:
  virtual ~VfsAccess() = default;
  // Opens the index with the library's mode text; true on success.
  virtual bool open(const std::string &indexFile, const std::string &mode) = 0;
  virtual bool isOpen() const = 0;
  // Adds the file at DISKPATH under NAME to the archive VFSARCHIVE.
  virtual bool addFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
                       int level) = 0;
  // Removes NAME; the library's answer, or 0 when the archive lacks NAME.
  virtual int removeFile(const std::string &name) = 0;

  // Additions that overlap the caller's work: startAddFile begins one as
  // addFile would, and nextAddAnswer gives the answers (true: added) in the
  // order they were started. The caller starts at most maxAddsInFlight()
  // before taking the oldest answer, and leaves each file as it is until its
  // answer was taken. By default each file is added at once.
  virtual void startAddFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
                            int level) {
    answers_.push_back(addFile(vfsArchive, diskPath, name, level));
  }
  virtual bool nextAddAnswer() {
    if (answers_.empty()) return false;
    const bool added = answers_.front();
    answers_.pop_front();
    return added;
  }
  virtual std::size_t maxAddsInFlight() const { return 1; }

  // The failure that broke the access, once there is one: through the helper
  // under Wine, a library the helper could not bind (found at the first call,
  // the opening of the index) or a helper that ended or answered garbage.
  // Every call after it fails, and the caller ends the run with it. The
  // native controller never has one.
  virtual MaybeFailure failure() const { return std::nullopt; }

private:
  std::deque<bool> answers_;
};

// Made at the start of every patch entry: names the VFS archive to write to
// and opens the index "data.idx" (mode "r+") when none is open yet. A failed
// open is not reported here; the first addition then fails, and the next
// entry's target tries again. With no access (Classic build) it only holds
// the name.
class VfsTarget {
public:
  VfsTarget(VfsAccess *access, std::string archiveName) : access_(access), archiveName_(std::move(archiveName)) {
    if (access_ && !access_->isOpen()) access_->open(kIndexFile, kIndexMode);
  }
  const std::string &archiveName() const { return archiveName_; }
  VfsAccess *access() const { return access_; }

  static constexpr const char *kIndexFile = "data.idx";
  static constexpr const char *kIndexMode = "r+";

private:
  VfsAccess *access_;
  std::string archiveName_;
};
