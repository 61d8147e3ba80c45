#pragma once
// Patch application by kind: every entry of the run's work list, in list
// order, is unpacked, merged, or deletes something.
#include "app/patcher_settings.h"
#include "app/variant.h"
#include "patch/grf_stage.h"
#include "patch/patch_entry.h"
#include "patch/vfs_stage.h"

#include <atomic>
#include <string>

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
};

enum class ApplyOutcome { Done, Stopped };

// Applies ENTRY by its kind and the extension of its path. Every fault is
// reported here or in what it calls (most of them fatally).
ApplyOutcome applyPatch(const PatchEntry &entry, PatchApplyContext &context);

// The text after the first '.' of PATH ("data.part1.rar" gives "part1.rar");
// empty when there is none.
std::string patchExtension(const std::string &path);

// Kind FldDelete: deletes the file or folder P below the game folder (the
// working folder), after the two security checks, whose messages name the
// folder as each program calls it.
void deleteBelowGameFolder(const std::string &p, Variant variant = Variant::Pelora);
