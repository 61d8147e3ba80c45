#include "patch/grf_extraction.h"

#include "app/front_end.h"
#include "app/progress_event.h"
#include "app/report.h"
#include "grf/grf_archive.h"
#include "patch/local_names.h"
#include "patch/run_lock.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

std::string passThroughCodePage(const std::string &name) {
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(name.data());
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < n && out.size() < 255;) {
    const unsigned char c = p[i];
    std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = length != 0 && i + length <= n && !(length == 2 && c < 0xC2);
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (p[i + k] & 0xC0) == 0x80;
    if (!valid || out.size() + length > 255) {
      out.push_back('?'); // the default character
      ++i;
      continue;
    }
    out.append(name, i, length);
    i += length;
  }
  return out;
}

namespace {

struct ArchiveCloser {
  void operator()(GrfArchive *archive) const { grf_archive_close(archive); }
};
using ArchivePtr = std::unique_ptr<GrfArchive, ArchiveCloser>;

// The temporary file's path in Windows form, for messages.
std::string shownPath(const platform::TempFile &temp) {
  std::string path = temp.path();
  for (char &c : path)
    if (c == '/') c = '\\';
  return path;
}

// "cannot write patcher\tmp\grf-AbC123: No space left on device"
std::string fileFault(const char *what, const std::string &path, int code) {
  return std::string(what) + " " + path + ": " + platform::systemErrorText(code);
}

// An entry that cannot be written: the patch is fine, the disk is not. The
// local copy stays for the next start.
GrfExtractResult failWrite(ArchivePtr &archive, const std::string &name, const std::string &why, int code) {
  archive.reset();
  platform::setLastSystemError(code);
  return {GrfExtractEnd::Done, failureOf(FailureReason::DiskWrite, "Failed to extract %s [code: %d, %s]", name.c_str(),
                                         GRF_LIBC, why.c_str())};
}

// A patch that is no GRF archive or holds damaged data: the local copy is
// deleted so that the next start downloads it again. One that cannot be
// opened at all is no damaged download: it stays.
GrfExtractResult failDamaged(ArchivePtr &archive, const std::string &path, const std::string &why, bool deleteCopy) {
  archive.reset();
  const int saved = platform::lastSystemError();
  reportError(0, "grflib failure message: %s", why.c_str());
  if (deleteCopy) platform::deleteFile(path);
  platform::setLastSystemError(saved ? saved : EINVAL);
  return {GrfExtractEnd::Done, failureOf(deleteCopy ? FailureReason::DamagedArchive : FailureReason::DiskRead,
                                         "Fatal error %s", path.c_str())};
}

// Makes the folder named by NAME up to each '\' (errors, such as an existing
// folder, are left to the write that follows).
void makeFoldersFor(const std::string &name) {
  for (std::size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', at + 1))
    platform::createFolder(name.substr(0, at + 1));
}

void logRefused(const std::string &name) {
  GrfError refused;
  grf_set_error(&refused, GRF_BAD_ARGUMENTS, "name leaves the game folder", 0, __FILE__, __LINE__);
  logError("Failed to extract %s [code: %d, %s]\n", name.c_str(), refused.code, grf_error_text(refused));
}

} // namespace

GrfExtractResult extractGrfPatch(const platform::GuardedFolder &game, const std::string &path,
                                 const GrfExtractOptions &options) {
  GrfError error;
  ArchivePtr archive(grf_archive_open(platform::nativePath(path).c_str(), "r+b", &error));
  if (!archive) {
    // A file that cannot be opened at all is no damaged download.
    const bool unreadable = error.code == GRF_LIBC;
    return failDamaged(archive, path, std::string(grf_error_text(error)) + " (" + path + ")", !unreadable);
  }
  const int count = static_cast<int>(archive->entry_count);

  // A name the run keeps refuses the whole patch before anything is written.
  if (options.ownedNames) {
    for (int i = 0; i < count; ++i) {
      const std::string name = archive->entries[i].name;
      for (const std::string &candidate : {name, passThroughCodePage(name)}) {
        if (platform::escapesBase(candidate)) continue;
        const std::string reason = reservedNameReason(candidate, *options.ownedNames);
        if (reason.empty()) continue;
        archive.reset();
        platform::setLastSystemError(EPERM);
        return {GrfExtractEnd::Done,
                failureOf(FailureReason::UnsafeName, "%s", reservedItemMessage(candidate, path, reason).c_str())};
      }
    }
  }

  frontEnd().setProgressRange(0, count);
  ProgressEvent progress;
  progress.kind = ProgressEvent::Kind::Extract;
  progress.phase = ProgressEvent::Phase::Begin;
  progress.name = path;
  progress.total = static_cast<std::uint64_t>(count);
  reportProgress(progress, "Status: Extracting %s...\r\nInfo:------\r\nProgress:-----", path.c_str());
  progress.phase = ProgressEvent::Phase::Step;
  for (int i = 0; i < count; ++i) {
    if (options.stopRequested && options.stopRequested->load()) return {GrfExtractEnd::Stopped, std::nullopt};
    const GrfEntry &entry = archive->entries[i];
    const std::string name = entry.name;
    if (platform::escapesBase(name)) {
      // A name that is absolute or climbs out of the game folder is never
      // written: the patch may only place files below the game folder.
      logRefused(name);
      frontEnd().setProgressPosition(i + 1);
      continue;
    }
    if (grf_entry_is_directory(entry)) {
      makeFoldersFor(name);
      platform::createFolder(name);
      frontEnd().setProgressPosition(i + 1);
      continue;
    }

    // Written in the workspace's temporary folder and renamed into place: a
    // failure or a kill never leaves a half-written game file. A killed run
    // leaves the temporary file to the next run, which empties that folder.
    platform::TempFile temp = game.createTemporary();
    if (!temp.valid()) {
      const int code = errno;
      return failWrite(archive, name, fileFault("cannot create a temporary file in", kWorkspaceTempPath, code), code);
    }
    int sinkError = 0;
    const auto sink = [&](const std::uint8_t *data, std::size_t size) {
      if (temp.write(data, size)) return true;
      sinkError = errno ? errno : EIO;
      return false;
    };
    if (!grf_index_extract_to(archive.get(), static_cast<std::uint32_t>(i), sink, &error)) {
      if (sinkError) return failWrite(archive, name, fileFault("cannot write", shownPath(temp), sinkError), sinkError);
      const std::string why = grf_error_text(error);
      logError("Failed to extract %s [code: %d, %s]\n", name.c_str(), error.code, why.c_str());
      temp.discard();
      return failDamaged(archive, path, why + " (" + name + " in " + path + ")", true);
    }

    if (!temp.close()) {
      const int code = errno;
      return failWrite(archive, name, fileFault("cannot write", shownPath(temp), code), code);
    }

    // Into place under the entry's name; when that fails, once more under
    // the name passed through the 8-bit text. Never through a link: a link
    // in the way refuses the entry.
    std::string placed = name;
    for (bool retried = false;; retried = true) {
      makeFoldersFor(placed);
      if (temp.tryCommit(placed, platform::CommitMode::Replace)) break;
      const int code = errno;
      const std::string passed = passThroughCodePage(name);
      if (retried || platform::escapesBase(passed))
        return failWrite(archive, placed, fileFault("cannot replace", placed, code), code);
      placed = passed;
    }
    // The text counts from 0 for the first entry; the event counts entries done.
    progress.item = placed;
    progress.done = static_cast<std::uint64_t>(i) + 1;
    reportProgress(progress, "Status: %s...\r\nInfo: %d of %d extracted\r\nProgress:-----", placed.c_str(), i, count);
    frontEnd().setProgressPosition(i + 1);
  }
  return {};
}
