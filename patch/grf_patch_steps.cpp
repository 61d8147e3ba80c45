#include "patch/grf_patch_steps.h"

#include "app/report.h"
#include "grf/grf_repack.h"
#include "platform/file_ops.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <strings.h>
#include <unistd.h>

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

GrfArchive *openOrEnd(const PatchEntry &entry, GrfMergeSet &set) {
  try {
    return set.open_archive(entry.path);
  } catch (const GrfError &) {
    reportError(1, "Patch has invalid format: %s", entry.path.c_str());
  }
  return nullptr; // not reached: the fatal report ends the program
}

bool hasGrfHeader(const std::string &path) {
  std::FILE *f = std::fopen(platform::nativePath(path).c_str(), "rb");
  if (!f) return false;
  char magic[15];
  const bool grf =
      std::fread(magic, 1, sizeof magic, f) == sizeof magic && std::memcmp(magic, "Master of Magic", 15) == 0;
  std::fclose(f);
  return grf;
}

// Makes BACKUP hold what MAIN holds without taking MAIN away: a hard link, or
// a copy where links are not possible. A failed copy leaves no backup.
bool backUp(const std::string &main, const std::string &backup) {
  const std::string from = platform::nativePath(main), to = platform::nativePath(backup);
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  std::error_code ec;
  if (std::filesystem::copy_file(from, to, ec)) return true;
  const int saved = ec ? ec.value() : errno;
  ::unlink(to.c_str());
  errno = saved;
  return false;
}

// The new archive must be on disk before it replaces the only good copy.
bool syncFile(const std::string &path) {
  const int fd = ::open(platform::nativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

} // namespace

void mergeGrfPatch(const PatchEntry &entry, GrfMergeSet &set, GrfEntryMap &map, bool &changed) {
  GrfArchive *archive = openOrEnd(entry, set);
  if (merge_archive_entries(map, archive) > 0) changed = true;
}

void removeGrfEntry(const PatchEntry &entry, GrfEntryMap &map, bool &changed) {
  if (remove_entry(map, entry.path)) changed = true;
}

MainArchiveState mergeMainArchive(const PatchEntry &entry, GrfMergeSet &set, GrfEntryMap &map) {
  MainArchiveState state;
  state.exists = platform::pathExists(entry.path);
  state.isGrf = state.exists && hasGrfHeader(entry.path);
  if (state.isGrf || hasGrfExtension(entry.path)) merge_archive_entries(map, openOrEnd(entry, set));
  return state;
}

void replaceMainArchive(GrfMergeSet &set, GrfEntryMap &map, const PatcherSettings &settings,
                        const MainArchiveState &mainArchive) {
  const std::string main = settings.mainArchiveName;
  if (mainArchive.exists && !mainArchive.isGrf) {
    reportError(1,
                "Cannot repack into %s: it is not a GRF archive, and replacing it would lose its contents; "
                "it was left as it was",
                main.c_str());
    return;
  }
  setStatusText("Status: Repacking files...\r\nInfo:-----\r\nProgress:-----");
  if (!repack_archive(set, map, kRepackTempPath)) {
    reportError(1, "Failed to repack into temporary file %s", kRepackTempPath);
    return;
  }
  set.close_all();
  platform::deleteTree(kRepackWorkFolder);
  bool backupFailed = false;
  if (settings.backupMainArchive) {
    platform::deleteFile(kMainBackupPath);
    if (!backUp(main, kMainBackupPath)) {
      backupFailed = true;
      reportError(0, "Failed to make a backup of %s", main.c_str());
    }
  }
  // Without a backup of an existing main archive nothing replaces it: the new
  // archive stays at its temporary name.
  const bool keepOld = backupFailed && platform::pathExists(main);
  if (keepOld || !syncFile(kRepackTempPath) || !platform::replaceFile(kRepackTempPath, main)) {
    if (keepOld) errno = EEXIST;
    // Kept on purpose after a failed backup (said above); otherwise the
    // system says why the rename failed.
    const std::string detail = keepOld ? std::string() : failureDetail(platform::lastSystemError(), main);
    reportError(1, "Failed to move file (%s) to original path, temporary name is %s%s", main.c_str(), kRepackTempPath,
                detail.c_str());
  }
}
