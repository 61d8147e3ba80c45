#pragma once
// The VFS side of patch application: RAR patches unpacked into the game's VFS
// archive and names removed from it, through the VFS access the full build
// hands the run (the Classic build has none).
//
// Only the header-only interface of vfs/vfs_access.h is used here, so the
// patch engine never needs the VFS controller's code: the Classic program
// contains none.
#include "patch/patch_entry.h"
#include "vfs/vfs_access.h"

struct PatchApplyContext;
struct ApplyOutcome;

// The level every item of a RAR patch is added with.
constexpr int kVfsAddLevel = 255;

// At the start of every applyPatch call: make the call's VfsTarget for the
// vfsArchiveName setting, which opens the index "data.idx" ("r+") when it is
// not open yet; a failed open is tried again at the next call. An access that
// broke (VfsAccess::failure: through Wine, a library its helper could not
// bind) gives its failure, which ends the run. Without a VFS access (Classic)
// there is no target.
MaybeFailure prepareVfsTarget(PatchApplyContext &context);

// Kinds Grf and Vfs, extension rar: extractRarPatch in VFS mode. Every file
// is unpacked below "patcher\", added under its item name ('\' between
// folders) to the archive named by the target, deleted, and its folder
// removed when left empty. An addition that fails (also: no index open, or no
// VFS access at all) is the failure "Fatal error : can't compact file ...",
// or the access's own failure when it broke (VfsAccess::failure), returned
// like every fault of the extraction; a stop returns Stopped.
ApplyOutcome extractRarPatchIntoVfs(PatchApplyContext &context, const PatchEntry &entry);

// Kind VfsDelete: remove the whole path from the VFS archive; the result is
// not examined and nothing is reported, unless the access broke: its failure.
MaybeFailure removeVfsFile(PatchApplyContext &context, const PatchEntry &entry);
