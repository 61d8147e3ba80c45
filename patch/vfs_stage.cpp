// The VFS rows of patch application, over the VfsAccess the run was given.
#include "patch/vfs_stage.h"

#include "patch/patch_apply.h"
#include "patch/rar_extract.h"

#include <optional>
#include <utility>

namespace {

// The VfsTarget of the applyPatch call in progress on this thread, made by
// prepareVfsTarget and used by the row of the same call. The context it was
// made for tells a call's own target from one left by an earlier call.
struct CurrentTarget {
  const PatchApplyContext *context = nullptr;
  std::optional<VfsTarget> target;
};
thread_local CurrentTarget current;

const VfsTarget &targetFor(PatchApplyContext &context) {
  // A row reached without prepareVfsTarget (outside applyPatch) makes its own;
  // so does one whose context holds another access than the target's.
  if (current.context != &context || !current.target || current.target->access() != context.vfs ||
      current.target->archiveName() != context.settings->vfsArchiveName)
    prepareVfsTarget(context);
  if (!current.target) current.target.emplace(nullptr, context.settings->vfsArchiveName);
  return *current.target;
}

} // namespace

void prepareVfsTarget(PatchApplyContext &context) {
  current.context = &context;
  current.target.reset();
  // Classic: no access, no index, no target.
  if (!context.vfs) return;
  // Opens "data.idx" with "r+" when the index is not open; a failure is not
  // reported here (the first addition fails), and the next call tries again.
  current.target.emplace(context.vfs, context.settings->vfsArchiveName);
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
  if (result.failure) return std::move(result.failure);
  return result.end == RarExtractEnd::Stopped ? ApplyEnd::Stopped : ApplyEnd::Done;
}

void removeVfsFile(PatchApplyContext &context, const PatchEntry &entry) {
  VfsAccess *access = targetFor(context).access();
  if (!access) return;
  // Removed when the archive holds the name; the answer is not examined.
  access->removeFile(entry.path);
}
