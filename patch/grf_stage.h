#pragma once
// The GRF side of a patch run: the run's GrfMergeSet and GrfEntryMap, the
// GRF rows of patch application and the repack of the main archive.
//
// These are the places where the GRF archive code plugs into the run; until
// it does, each of them does nothing (GRF patches are then not applied).
#include "app/failure.h"
#include "app/patcher_settings.h"
#include "patch/patch_entry.h"

#include <memory>

struct PatchApplyContext;
struct ApplyOutcome;

// The run's merge set and entry map. Defined with the GRF code.
struct GrfStage;

void destroyGrfStage(GrfStage *stage);
struct GrfStageDeleter {
  void operator()(GrfStage *stage) const { destroyGrfStage(stage); }
};
using GrfStagePtr = std::unique_ptr<GrfStage, GrfStageDeleter>;

// Before patches are applied: an empty entry map and a merge set for the processing phase.
GrfStagePtr beginGrfStage(const PatcherSettings &settings);

// Every step below works in context.game. A step that can fail returns the
// failure that ends the run; nothing is shown or ended here.

// The first work-list entry, the main archive (kind Grf): when it is a GRF
// archive its entries enter the map, so that a repack keeps them.
MaybeFailure applyMainArchive(PatchApplyContext &context, const PatchEntry &entry);

// Kind Fld, extension grf or gpf: unpack the archive into the game folder.
// Stopped when the run was asked to stop between two entries.
ApplyOutcome extractGrfPatchToGameFolder(PatchApplyContext &context, const PatchEntry &entry);

// Kind Grf, extension grf or gpf: merge the archive's files into the entry
// map; sets context.changed when at least one file entered the map.
MaybeFailure mergeGrfPatch(PatchApplyContext &context, const PatchEntry &entry);

// Kind GrfDelete: drop the name from the entry map (sets context.changed when
// it was there).
void removeGrfEntry(PatchApplyContext &context, const PatchEntry &entry);

// Classic build, kind Grf, extension rar: unpack the archive into "patcher"
// and enter every file as a loose file (patch/loose_files.h); sets
// context.changed when at least one entered. Stopped when the run was asked
// to stop during the extraction.
ApplyOutcome extractRarPatchIntoMap(PatchApplyContext &context, const PatchEntry &entry);

// After every patch is applied: when context.changed is set, repack the map into
// "patcher\3DDATA.vfs", release the merge set, remove "patcher\data", keep or
// delete the old main archive and move the new one into place.
MaybeFailure repackMainArchive(PatchApplyContext &context);

// After the downloaded patches are deleted: delete the loose files of the
// entry map and the folders they leave empty.
void cleanUpLooseFiles(PatchApplyContext &context);

// At the end of the run, after patcher.file is written: release every archive and mapping of the merge set.
void endGrfStage(PatchApplyContext &context);
