#include "patch/patch_apply.h"

#include "app/report.h"
#include "patch/rar_extract.h"
#include "patch/remove_tree.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace {

bool equalsIgnoreCase(const std::string &a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

Failure failedToDelete(const std::string &p) {
  const int code = errno;
  platform::setLastSystemError(code);
  return failureOf(FailureReason::DiskWrite, "Failed to delete \"%s\": %s", p.c_str(),
                   platform::systemErrorText(code).c_str());
}

ApplyOutcome extractRarIntoGameFolder(PatchApplyContext &context, const PatchEntry &entry) {
  RarExtractRequest request;
  request.patchPath = entry.path;
  request.mode = RarMode::GameFolder;
  // The Classic build keeps the patch until the end of the run, which deletes it.
  request.keepPatchFile = context.variant == Variant::Classic;
  request.password = context.settings->rarPassword;
  request.stopRequested = context.stopRequested;
  request.ownedNames = &context.ownedByItems;
  RarExtractResult result = extractRarPatch(*context.game, request);
  if (result.failure) return std::move(result.failure);
  return result.end == RarExtractEnd::Stopped ? ApplyEnd::Stopped : ApplyEnd::Done;
}

} // namespace

std::string patchExtension(const std::string &path) {
  const size_t dot = path.find('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

bool mergesIntoMainArchive(const std::vector<PatchEntry> &workList, Variant variant) {
  for (size_t i = 1; i < workList.size(); ++i) {
    const PatchEntry &entry = workList[i];
    const std::string extension = patchExtension(entry.path);
    if (entry.kind == PatchKind::GrfDelete) return true;
    if (entry.kind != PatchKind::Grf) continue;
    if (equalsIgnoreCase(extension, "grf") || equalsIgnoreCase(extension, "gpf")) return true;
    if (variant == Variant::Classic && equalsIgnoreCase(extension, "rar")) return true;
  }
  return false;
}

MaybeFailure deleteBelowGameFolder(const platform::GuardedFolder &game, const std::string &p, Variant variant) {
  // The path is resolved below the game folder (the working folder, wherever
  // the program itself is installed) one component at a time, matched as the
  // Windows game sees its files and never through a link; the game folder's
  // own path is never looked at.
  const std::optional<std::string> resolved = game.resolve(p);
  // EXDEV: absolute or climbing out; ELOOP: a link on the way, which could
  // carry the delete out of the game folder.
  const bool above = !resolved && (errno == EXDEV || errno == ELOOP);
  const bool classic = variant == Variant::Classic;
  if (above)
    return failureOf(FailureReason::UnsafeName,
                     classic ? "Security alert: trying to delete a file above the Tessarin directory \"%s\""
                             : "Security alert: trying to delete a file above the patcher directory \"%s\"",
                     p.c_str());
  if (resolved && resolved->empty())
    return failureOf(FailureReason::UnsafeName, classic ? "Security alert: trying to delete the Tessarin directory"
                                                        : "Security alert: trying to delete the patcher directory");
  // Lists write either slash between folders; a trailing one names a folder.
  const bool namesFolder = !p.empty() && (p.back() == '\\' || p.back() == '/');
  const std::optional<platform::EntryStat> st = resolved ? game.stat(*resolved) : std::nullopt;
  if (!st) {
    // Nothing of that name (or a file where a folder is named) is nothing to
    // do; a folder that cannot be looked into is a failure.
    if (errno != ENOENT && errno != ENOTDIR) return failedToDelete(p);
    return std::nullopt;
  }
  bool deleted;
  if (st->type == platform::EntryType::Folder) {
    if (!namesFolder)
      return failureOf(FailureReason::DeleteMismatch,
                       "Confused: patch tries to delete file \"%s\" while it is a folder -- aborting", p.c_str());
    deleted = game.deleteTree(*resolved);
  } else {
    if (namesFolder)
      return failureOf(FailureReason::DeleteMismatch,
                       "Confused: patch tries to delete folder \"%s\" while it is a file -- aborting", p.c_str());
    deleted = game.deleteFile(*resolved);
  }
  // A delete that did not happen is never passed over as done.
  if (!deleted && errno != ENOENT) return failedToDelete(p);
  return std::nullopt;
}

ApplyOutcome applyPatch(const PatchEntry &entry, PatchApplyContext &context) {
  if (context.stopRequested && context.stopRequested->load()) return ApplyEnd::Stopped;
  // The Classic build has no VFS access and knows no VFS kinds.
  const bool classic = context.variant == Variant::Classic;
  // VFS: the target for the vfsArchiveName setting, for this call.
  if (!classic)
    if (MaybeFailure broken = prepareVfsTarget(context)) return broken;

  const std::string extension = patchExtension(entry.path);
  const bool grfArchive = equalsIgnoreCase(extension, "gpf") || equalsIgnoreCase(extension, "grf");
  const bool rarArchive = equalsIgnoreCase(extension, "rar");

  switch (entry.kind) {
  case PatchKind::Fld:
    if (grfArchive)
      return extractGrfPatchToGameFolder(context, entry); // GRF
    else if (rarArchive)
      return extractRarIntoGameFolder(context, entry);
    break;
  case PatchKind::Grf:
    if (grfArchive)
      return mergeGrfPatch(context, entry); // GRF
    else if (rarArchive && classic)
      return extractRarPatchIntoMap(context, entry); // GRF: loose files for the repack
    else if (rarArchive)
      return extractRarPatchIntoVfs(context, entry); // VFS
    break;
  case PatchKind::Vfs:
    if (classic) break;
    if (grfArchive)
      reportError(0, "Trying to unpack gpf or grf in VFS !");
    else if (rarArchive)
      return extractRarPatchIntoVfs(context, entry); // VFS
    break;
  case PatchKind::FldDelete:
    return deleteBelowGameFolder(*context.game, entry.path, context.variant);
  case PatchKind::GrfDelete:
    removeGrfEntry(context, entry); // GRF
    break;
  case PatchKind::VfsDelete:
    if (!classic) return removeVfsFile(context, entry); // VFS
    break;
  }
  return ApplyEnd::Done;
}
