// The VFS rows of patch application, not written yet: every one does nothing.
#include "patch/vfs_stage.h"

#include "patch/patch_apply.h"

void prepareVfsTarget(PatchApplyContext &) {}

void extractRarPatchIntoVfs(PatchApplyContext &, const PatchEntry &) {}

void removeVfsFile(PatchApplyContext &, const PatchEntry &) {}
