// What a temporary file does the same on every system: moving it, writing,
// closing, and the order of a commit. Each system's half (posix/, win/) makes,
// renames and deletes the file itself (discard, beginWriteOut, renameInto).
#include "platform/guarded_folder.h"

#include <cerrno>
#include <utility>

namespace platform {

const char *const kWorkspaceTempFolder = "patcher\\tmp";

TempFile::TempFile(TempFile &&other) noexcept
    : rootFd_(other.rootFd_), file_(std::move(other.file_)), dirFd_(other.dirFd_), name_(std::move(other.name_)),
      path_(std::move(other.path_)) {
  other.rootFd_ = File::kInvalid;
  other.dirFd_ = File::kInvalid;
}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
  if (this != &other) {
    discard();
    rootFd_ = other.rootFd_;
    file_ = std::move(other.file_);
    dirFd_ = other.dirFd_;
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    other.rootFd_ = File::kInvalid;
    other.dirFd_ = File::kInvalid;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

bool TempFile::write(const void *data, std::size_t size) {
  if (!file_.valid()) {
    errno = EBADF;
    return false;
  }
  return file_.write(data, size);
}

bool TempFile::close() {
  if (!file_.valid()) {
    errno = EBADF;
    return false;
  }
  if (file_.close()) return true;
  discard();
  return false;
}

std::string TempFile::release() {
  if (name_.empty()) return std::string();
  if (file_.valid()) {
    beginWriteOut(""); // to be put in place in the game folder later
    if (!close()) return std::string();
  }
  std::string path = path_;
  name_.clear(); // kept on disk
  discard();
  return path;
}

bool TempFile::commit(std::string_view target, CommitMode mode) { return commitOrKeep(target, mode, false); }

bool TempFile::tryCommit(std::string_view target, CommitMode mode) { return commitOrKeep(target, mode, true); }

bool TempFile::commitOrKeep(std::string_view target, CommitMode mode, bool keep) {
  // Closed by an earlier try that kept the file: only the rename is left.
  if (rootFd_ == File::kInvalid || dirFd_ == File::kInvalid || name_.empty()) {
    errno = EBADF;
    return false;
  }
  if (file_.valid()) {
    beginWriteOut(target);
    // The content may be short when the close fails: never kept for another try.
    if (!close()) return false;
  }
  if (!renameInto(target, mode)) {
    if (!keep) discard();
    return false;
  }
  name_.clear();
  discard();
  return true;
}

} // namespace platform
