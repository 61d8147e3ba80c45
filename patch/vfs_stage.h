#pragma once
// The VFS side of patch application: RAR patches unpacked into the game's VFS
// archive and names removed from it, through the VFS access the full build
// hands the run (the Classic build has none).
//
// These are the places where the VFS controller plugs in; until it does,
// each of them does nothing.
#include "patch/patch_entry.h"

struct PatchApplyContext;

// The VFS access of the full build (the controller's addFile and removeFile).
// Defined with the VFS code; the patch engine holds only a pointer.
class VfsAccess;

// At the start of every applyPatch call: make the VfsTarget for the
// vfsArchiveName setting (opening the controller's index when needed).
void prepareVfsTarget(PatchApplyContext &context);

// Kinds Grf and Vfs, extension rar: extractRarPatch in VFS mode, every item
// added to the VFS archive named by the target.
void extractRarPatchIntoVfs(PatchApplyContext &context, const PatchEntry &entry);

// Kind VfsDelete: remove the whole path from the VFS archive; the result is
// not examined.
void removeVfsFile(PatchApplyContext &context, const PatchEntry &entry);
