#pragma once
// Patch application by kind: every entry of the run's work list, in list
// order, is unpacked, merged, or deletes something.
#include "app/failure.h"
#include "app/patcher_settings.h"
#include "app/variant.h"
#include "patch/grf_stage.h"
#include "patch/local_names.h"
#include "patch/patch_entry.h"
#include "patch/vfs_stage.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class GuardedFolder;
}

struct PatchApplyContext {
  // Which program's rules apply (set by the run from its configuration).
  Variant variant = Variant::Pelora;
  const PatcherSettings *settings = &patcherSettings;
  // Set by the window to stop the run; checked between file operations.
  const std::atomic<bool> *stopRequested = nullptr;
  // The changed mark: the contents meant for the main archive changed.
  bool changed = false;
  // The run's merge set and entry map (GRF rows); none outside a run.
  GrfStage *grf = nullptr;
  // The full build's VFS access (VFS rows); none in the Classic build.
  VfsAccess *vfs = nullptr;
  // What no item of a patch may be written over (set by the run; patcher.file
  // and the workspace folder are always kept).
  RunOwnedNames ownedByItems;
  // The game folder, opened once by the run; every step writes and deletes
  // through it.
  const platform::GuardedFolder *game = nullptr;
};

enum class ApplyEnd { Done, Stopped };

// How a patch's turn ended: done, stopped, or with the failure that ends the
// run (the caller hands it up; nothing of the run is recorded).
struct ApplyOutcome {
  ApplyEnd end = ApplyEnd::Done;
  MaybeFailure failure;
  ApplyOutcome() = default;
  ApplyOutcome(ApplyEnd e) : end(e) {}
  ApplyOutcome(MaybeFailure f) : failure(std::move(f)) {}
  bool stopped() const { return !failure && end == ApplyEnd::Stopped; }
};

// Applies ENTRY by its kind and the extension of its path through
// context.game. A fault that ends the run comes back as the outcome's
// failure; boxes that do not end it are shown here or in what it calls.
ApplyOutcome applyPatch(const PatchEntry &entry, PatchApplyContext &context);

// True when an entry of WORKLIST after the first (the main archive) may
// change what goes into the main archive: a GRF patch to merge, a name to
// drop, or (Classic) a RAR patch of loose files.
bool mergesIntoMainArchive(const std::vector<PatchEntry> &workList, Variant variant);

// The text after the first '.' of PATH ("data.part1.rar" gives "part1.rar");
// empty when there is none.
std::string patchExtension(const std::string &path);

// Kind FldDelete: deletes the file or folder P below GAME, after the two
// security checks, whose messages name the folder as each program calls it.
// A refusal or a delete that did not happen is the returned failure.
MaybeFailure deleteBelowGameFolder(const platform::GuardedFolder &game, const std::string &p,
                                   Variant variant = Variant::Pelora);
