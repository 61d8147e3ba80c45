// The VFS rows of patch application, over the VfsAccess the run was given.
#include "patch/vfs_stage.h"

#include "patch/patch_apply.h"
#include "patch/rar_extract.h"

#include <optional>
#include <utility>

namespace {

const VfsTarget &targetFor(PatchApplyContext &context) {
  // A row reached without prepareVfsTarget (outside applyPatch) makes its own;
  // so does one whose context holds another access than the target's.
  std::optional<VfsTarget> &target = context.vfsTarget;
  if (!target || target->access() != context.vfs || target->archiveName() != context.settings->vfsArchiveName)
    prepareVfsTarget(context);
  if (!target) target.emplace(nullptr, context.settings->vfsArchiveName);
  return *target;
}

} // namespace

MaybeFailure prepareVfsTarget(PatchApplyContext &context) {
  context.vfsTarget.reset();
  // Classic: no access, no index, no target.
  if (!context.vfs) return std::nullopt;
  // Opens "data.idx" with "r+" when the index is not open; a failure is not
  // reported here (the first addition fails), and the next call tries again.
  context.vfsTarget.emplace(context.vfs, context.settings->vfsArchiveName);
  // An access that broke ends the run. Through Wine the first entry's open
  // is where a library the helper could not bind is found, before anything
  // is changed.
  return context.vfs->failure();
}

ApplyOutcome extractRarPatchIntoVfs(PatchApplyContext &context, const PatchEntry &entry) {
  const VfsTarget &target = targetFor(context);
  RarExtractRequest request;
  request.patchPath = entry.path;
  request.mode = RarMode::Vfs;
  request.vfsArchiveName = target.archiveName();
  request.password = context.settings->rarPassword;
  request.stopRequested = context.stopRequested;
  request.ownedNames = &context.ownedByItems;
  // Each unpacked file goes in under its item name, as the game writes its
  // names ('\' between folders). Without an access no file can be added:
  // every addition fails, and the extraction fails with it.
  VfsAccess *access = target.access();
  if (access) {
    // The next item is unpacked while the library adds the previous ones.
    request.startVfsAdd = [access, &target](const RarItem &item) {
      access->startAddFile(target.archiveName(), item.diskPath, item.name, kVfsAddLevel);
    };
    request.vfsAddAnswer = [access] { return access->nextAddAnswer(); };
    request.vfsAddsInFlight = access->maxAddsInFlight();
  } else {
    request.addToVfs = [](const RarItem &) { return false; };
  }
  // A stop inside the extraction keeps the patch; applyPatch sees the stop
  // at its next call and the run ends there.
  RarExtractResult result = extractRarPatch(*context.game, request);
  // An access that broke on the way (a helper that ended or answered
  // garbage) says so itself, in place of the addition that failed with it.
  if (access)
    if (MaybeFailure broken = access->failure()) return broken;
  if (result.failure) return std::move(result.failure);
  return result.end == RarExtractEnd::Stopped ? ApplyEnd::Stopped : ApplyEnd::Done;
}

MaybeFailure removeVfsFile(PatchApplyContext &context, const PatchEntry &entry) {
  VfsAccess *access = targetFor(context).access();
  if (!access) return std::nullopt;
  // Removed when the archive holds the name; the answer is not examined,
  // but an access that broke ends the run.
  access->removeFile(entry.path);
  return access->failure();
}
