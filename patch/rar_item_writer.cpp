#include "patch/rar_item_writer.h"

#include "patch/local_names.h"
#include "patch/rar_extract.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

// A path that leads through a link or out of the game folder: the item is
// refused, never written.
bool refusedPath(int error) { return error == ELOOP || error == EXDEV; }

// What a failed commit (a close, then a rename) ran into.
int commitFailureCode(int error) {
  return platform::isDiskFullError(error) || error == EIO ? kRarWriteError : kRarCreateError;
}

} // namespace

std::string parentOfItem(const std::string &name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

RarItemWriter::RarItemWriter(const platform::GuardedFolder &game, std::string destination,
                             const std::atomic<bool> *stop, bool modesAndTimes)
    : game_(game), destination_(std::move(destination)), stop_(stop), modesAndTimes_(modesAndTimes) {}

ItemResult RarItemWriter::fail(int code, std::string detail) {
  failure.code = code;
  failure.detail = std::move(detail);
  return ItemResult::Failed;
}

ItemResult RarItemWriter::failedPlace(const std::string &name) {
  const int error = errno;
  if (refusedPath(error)) return ItemResult::Refused;
  return fail(commitFailureCode(error), target(name) + ": " + platform::systemErrorText(error));
}

ItemResult RarItemWriter::makeFolders(const std::string &name) {
  if (name.empty()) return ItemResult::Written;
  std::string key = localNameKey(name);
  if (madeFolders_.count(key)) return ItemResult::Written;
  if (!game_.createFolders(target(name))) {
    const int error = errno;
    if (refusedPath(error)) return ItemResult::Refused;
    return fail(kRarCreateError, target(name) + ": " + platform::systemErrorText(error));
  }
  // The spelling on disk: an existing folder in another case is the one used.
  const std::optional<std::string> onDisk = game_.resolve(target(name));
  madeFolders_.emplace(std::move(key), windowsItemName(onDisk ? *onDisk : target(name)));
  return ItemResult::Written;
}

void RarItemWriter::forgetFolder(const std::string &name) {
  const std::string folder = localNameKey(name);
  const std::string below = folder + "\\";
  for (auto it = madeFolders_.begin(); it != madeFolders_.end();) {
    if (it->first == folder || it->first.compare(0, below.size(), below) == 0)
      it = madeFolders_.erase(it);
    else
      ++it;
  }
}

std::string RarItemWriter::folderOnDisk(const std::string &name) const {
  const std::string parent = parentOfItem(name);
  if (parent.empty()) return destination_;
  const auto it = madeFolders_.find(localNameKey(parent));
  return it != madeFolders_.end() ? it->second + "\\" : windowsItemName(target(parent)) + "\\";
}

platform::TempFile RarItemWriter::newTemporary() {
  if (spare_.valid()) return std::move(spare_); // its old bytes are written over, then cut off
  return game_.createTemporary();
}

ItemResult RarItemWriter::unpack(RarReader &reader, const RarEntry &entry, platform::TempFile &temp) {
  const bool reused = spare_.valid();
  temp = newTemporary();
  if (!temp.valid()) return fail(kRarCreateError, platform::systemErrorText(errno));
  std::int64_t position = 0;
  for (;;) {
    if (stop_ && stop_->load()) return ItemResult::Stopped; // the temporary file goes with TEMP
    const void *block = nullptr;
    size_t size = 0;
    std::int64_t offset = 0;
    const RarReader::Block r = reader.readBlock(block, size, offset);
    if (r == RarReader::Block::End) break;
    if (r == RarReader::Block::Damaged) {
      const std::string why = reader.errorText();
      return fail(kRarBadData, why.empty() ? "damaged data" : why);
    }
    if (offset < 0 || (offset != position && !temp.file().seek(static_cast<std::uint64_t>(offset))))
      return fail(kRarWriteError, platform::systemErrorText(offset < 0 ? EINVAL : errno));
    if (!temp.write(block, size)) return fail(kRarWriteError, platform::systemErrorText(errno));
    position = offset + static_cast<std::int64_t>(size);
  }
  // A file that ends in a hole still gets its full size; a spare written
  // over is cut off at it.
  const std::int64_t fullSize = entry.size >= 0 ? entry.size : position;
  if ((reused || fullSize > position) &&
      !temp.file().truncate(static_cast<std::uint64_t>(std::max<std::int64_t>(fullSize, 0))))
    return fail(kRarWriteError, platform::systemErrorText(errno));
  // A copy for the VFS archive is only read once and deleted: no mode or
  // time is needed for it.
  if (modesAndTimes_) {
    unsigned mode = entry.permissions & 0755;
    if ((mode & 0600) != 0600) mode |= 0644;
    temp.file().setPermissions(mode);
    if (entry.hasModified) temp.file().setModificationTime(entry.modifiedSeconds, entry.modifiedNanoseconds);
  }
  return ItemResult::Written;
}

ItemResult RarItemWriter::copyFile(const std::string &source, platform::TempFile &temp) {
  platform::File in = game_.openForReading(target(source));
  if (!in.valid()) {
    const int error = errno;
    if (refusedPath(error)) return ItemResult::Refused;
    return fail(kRarCreateError, target(source) + ": " + platform::systemErrorText(error));
  }
  temp = game_.createTemporary();
  if (!temp.valid()) return fail(kRarCreateError, platform::systemErrorText(errno));
  char buffer[1 << 16];
  for (;;) {
    const std::int64_t n = in.read(buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || !temp.write(buffer, static_cast<size_t>(n)))
      return fail(n < 0 ? kRarReadError : kRarWriteError, platform::systemErrorText(errno));
  }
  return ItemResult::Written;
}

// The patch read again, kept open between copies: links usually name items in
// archive order, so each copy reads on from the last instead of from the top.
struct RarItemWriter::PatchAgain {
  platform::File file;
  std::unique_ptr<RarReader> reader;
  std::size_t nextIndex = 0;        // of the item the reader comes to next
  ~PatchAgain() { reader.reset(); } // before the file closes
};

RarItemWriter::~RarItemWriter() = default;

ItemResult RarItemWriter::copyItem(const std::string &patchPath, const std::string &password, std::size_t index,
                                   platform::TempFile &temp) {
  if (!again_ || index < again_->nextIndex) {
    again_.reset();
    auto again = std::make_unique<PatchAgain>();
    // The patch is a game path; a tool may name one by its absolute path.
    again->file = platform::isAbsolutePath(patchPath) ? platform::File::openForReading(patchPath)
                                                      : game_.openForReading(patchPath);
    if (!again->file.valid()) return fail(kRarOpenError, patchPath + ": " + platform::systemErrorText(errno));
    again->reader = std::make_unique<RarReader>(again->file, password, 1 << 20);
    again_ = std::move(again);
  }
  RarEntry entry;
  while (again_->reader->next(entry) == RarReader::Next::Item) {
    again_->nextIndex = entry.index + 1;
    if (entry.index == index) return unpack(*again_->reader, entry, temp);
    if (!again_->reader->skipData()) break;
  }
  again_.reset();
  return fail(kRarBadData, "the item a hard link copies cannot be read again");
}

ItemResult RarItemWriter::place(platform::TempFile &temp, const std::string &name, std::string *diskPath) {
  if (!diskPath) {
    if (temp.commit(target(name), platform::CommitMode::Replace)) return ItemResult::Written;
    return failedPlace(name);
  }
  // Where the caller needs the spelling on disk: a new file takes the name's
  // own spelling; one that is there already in another case is replaced
  // where it is.
  const std::string leaf = name.substr(parentOfItem(name).size() + (parentOfItem(name).empty() ? 0 : 1));
  if (temp.tryCommit(target(name), platform::CommitMode::NoReplace)) {
    *diskPath = folderOnDisk(name) + leaf;
    return ItemResult::Written;
  }
  if (errno != EEXIST) {
    const ItemResult failed = failedPlace(name);
    temp.discard();
    return failed;
  }
  const std::optional<std::string> onDisk = game_.resolve(target(name));
  if (!temp.commit(onDisk ? *onDisk : target(name), platform::CommitMode::Replace)) return failedPlace(name);
  *diskPath = windowsItemName(onDisk ? *onDisk : target(name));
  return ItemResult::Written;
}

ItemResult RarItemWriter::releaseFailed(int error) {
  return fail(commitFailureCode(error), platform::systemErrorText(error));
}

ItemResult RarItemWriter::placeReleased(const std::string &tempPath, const std::string &name) {
  if (game_.rename(tempPath, target(name), platform::CommitMode::Replace)) return ItemResult::Written;
  return failedPlace(name);
}

void RarItemWriter::keepSpare(platform::TempFile spare) {
  if (!spare_.valid()) spare_ = std::move(spare);
}
