#include "patch/grf_patch_steps.h"

#include "app/report.h"
#include "grf/grf_repack.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <strings.h>
#include <utility>
#include <vector>

const char *const kRepackTempPath = "patcher\\3DDATA.vfs";
const char *const kMainBackupPath = "patcher\\vfs.bak";
const char *const kRepackWorkFolder = "patcher\\data";

bool hasGrfExtension(const std::string &path) {
  const std::size_t dot = path.find('.');
  if (dot == std::string::npos) return false;
  const std::string extension = path.substr(dot + 1);
  return strcasecmp(extension.c_str(), "grf") == 0 || strcasecmp(extension.c_str(), "gpf") == 0;
}

namespace {

// Names as the list or the settings spell them are matched on disk without
// regard to case, as the game sees its files; the archive is opened under the
// name it has there.
std::string onDiskPath(const platform::GuardedFolder &game, const std::string &path) {
  const std::optional<std::string> resolved = game.resolve(path);
  return resolved ? *resolved : path;
}

// The archive at PATH, opened in SET; nothing with FAILURE set when it cannot be.
GrfArchive *openArchive(const platform::GuardedFolder &game, const std::string &path, GrfMergeSet &set,
                        MaybeFailure &failure) {
  try {
    return set.open_archive(onDiskPath(game, path));
  } catch (const GrfError &) {
    failure = failureOf(FailureReason::DamagedArchive, "Patch has invalid format: %s", path.c_str());
  }
  return nullptr;
}

bool hasGrfHeader(const platform::GuardedFolder &game, const std::string &path) {
  const platform::File file = game.openForReading(path);
  if (!file.valid()) return false;
  char magic[15];
  return file.readAt(magic, sizeof magic, 0) == static_cast<std::int64_t>(sizeof magic) &&
         std::memcmp(magic, "Master of Magic", 15) == 0;
}

// Copies the file FROM to a temporary file committed as TO, for a file system
// without hard links. A failed copy leaves TO as it was.
bool copyFile(const platform::GuardedFolder &game, const std::string &from, const std::string &to) {
  platform::File in = game.openForReading(from);
  if (!in.valid()) return false;
  platform::TempFile out = game.createTemporary();
  bool ok = out.valid();
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const std::int64_t n = in.read(buffer.data(), buffer.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = out.write(buffer.data(), static_cast<std::size_t>(n));
  }
  in.close();
  return ok && out.commit(to, platform::CommitMode::Replace);
}

// Makes BACKUP hold what MAIN holds without taking MAIN away: a second name
// for the same file, or a copy where the file system has no such names. The
// earlier backup goes first; a failure leaves no backup, and MAIN as it was.
bool backUp(const platform::GuardedFolder &game, const std::string &main, const std::string &backup) {
  if (!game.deleteFile(backup) && errno != ENOENT) return false;
  if (game.linkFile(main, backup)) return true;
  if (errno == ENOENT || errno == EEXIST || errno == ELOOP || errno == ENOTDIR) return false;
  return copyFile(game, main, backup);
}

} // namespace

MaybeFailure mergeGrfPatch(const platform::GuardedFolder &game, const PatchEntry &entry, GrfMergeSet &set,
                           GrfEntryMap &map, bool &changed) {
  MaybeFailure failure;
  GrfArchive *archive = openArchive(game, entry.path, set, failure);
  if (!archive) return failure;
  if (merge_archive_entries(map, archive) > 0) changed = true;
  return std::nullopt;
}

void removeGrfEntry(const PatchEntry &entry, GrfEntryMap &map, bool &changed) {
  if (remove_entry(map, entry.path)) changed = true;
}

MaybeFailure mergeMainArchive(const platform::GuardedFolder &game, const PatchEntry &entry, GrfMergeSet &set,
                              GrfEntryMap &map, MainArchiveState &state) {
  state = MainArchiveState();
  const std::optional<platform::EntryStat> found = game.stat(entry.path);
  state.exists = found.has_value();
  state.isGrf = found && found->type == platform::EntryType::File && hasGrfHeader(game, entry.path);
  if (!state.isGrf && !hasGrfExtension(entry.path)) return std::nullopt;
  MaybeFailure failure;
  GrfArchive *archive = openArchive(game, entry.path, set, failure);
  if (!archive) return failure;
  merge_archive_entries(map, archive);
  return std::nullopt;
}

MaybeFailure replaceMainArchive(const platform::GuardedFolder &game, GrfMergeSet &set, GrfEntryMap &map,
                                const PatcherSettings &settings, const MainArchiveState &mainArchive) {
  const std::string main = settings.mainArchiveName;
  if (mainArchive.exists && !mainArchive.isGrf)
    return failureOf(FailureReason::Repack,
                     "Cannot repack into %s: it is not a GRF archive, and replacing it would lose its contents; "
                     "it was left as it was",
                     main.c_str());
  setStatusText("Status: Repacking files...\r\nInfo:-----\r\nProgress:-----");
  // The new archive is written under a temporary name in "patcher\tmp", which
  // every start empties: a killed repack leaves nothing behind.
  platform::TempFile repacked = game.createTemporary();
  if (!repacked.valid()) {
    const std::string detail = failureDetail(platform::lastSystemError(), platform::kWorkspaceTempFolder);
    return failureOf(FailureReason::DiskWrite, "Failed to repack into temporary file %s%s", kRepackTempPath,
                     detail.c_str());
  }
  RepackResult result = repack_archive_to(game, set, map, repacked.file(), kRepackTempPath);
  if (!result.written) {
    repacked.discard();
    if (result.failure) return std::move(result.failure);
    return failureOf(FailureReason::Repack, "Failed to repack into temporary file %s", kRepackTempPath);
  }
  set.close_all();
  game.deleteTree(kRepackWorkFolder);
  bool backupFailed = false;
  if (settings.backupMainArchive && !backUp(game, main, kMainBackupPath)) {
    backupFailed = true;
    reportError(0, "Failed to make a backup of %s", main.c_str());
  }
  // The new archive takes its workspace name; without a backup of an
  // existing main archive it stays there and nothing replaces the main
  // archive. The next start removes it.
  if (!repacked.commit(kRepackTempPath, platform::CommitMode::Replace)) {
    const std::string detail = failureDetail(platform::lastSystemError(), kRepackTempPath);
    return failureOf(FailureReason::DiskWrite, "Failed to repack into temporary file %s%s", kRepackTempPath,
                     detail.c_str());
  }
  // The new archive's bytes and the backup's name reach the disk before the
  // main archive's name moves: a power cut after the rename then finds both.
  std::string unflushed;
  if (!game.makeChangesDurable(&unflushed)) {
    const std::string detail = failureDetail(platform::lastSystemError(), unflushed);
    return failureOf(FailureReason::DiskWrite, "Failed to repack into temporary file %s%s", kRepackTempPath,
                     detail.c_str());
  }
  const bool keepOld = backupFailed && game.stat(main).has_value();
  // One rename: the main archive is never missing.
  if (keepOld || !game.rename(kRepackTempPath, main, platform::CommitMode::Replace)) {
    if (keepOld) errno = EEXIST;
    // Kept on purpose after a failed backup (said above); otherwise the
    // system says why the rename failed.
    const std::string detail = keepOld ? std::string() : failureDetail(platform::lastSystemError(), main);
    return failureOf(FailureReason::DiskWrite, "Failed to move file (%s) to original path, temporary name is %s%s",
                     main.c_str(), kRepackTempPath, detail.c_str());
  }
  return std::nullopt;
}
