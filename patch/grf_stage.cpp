// The GRF rows of the patch run, over the merge set and entry map of the
// GRF archive code.
#include "patch/grf_stage.h"

#include "patch/grf_extraction.h"
#include "patch/grf_patch_steps.h"
#include "patch/loose_files.h"
#include "patch/patch_apply.h"

#include <utility>

struct GrfStage {
  GrfMergeSet set;
  GrfEntryMap map;
  // What the main archive turned out to be; the repack needs it.
  MainArchiveState mainArchive;
};

void destroyGrfStage(GrfStage *stage) { delete stage; }

GrfStagePtr beginGrfStage(const PatcherSettings &) { return GrfStagePtr(new GrfStage); }

MaybeFailure applyMainArchive(PatchApplyContext &context, const PatchEntry &entry) {
  // Like every entry, the main archive's turn starts with the VFS target
  // (the Classic build has none).
  if (context.variant != Variant::Classic)
    if (MaybeFailure broken = prepareVfsTarget(context)) return broken;
  if (!context.grf) return std::nullopt;
  // The main archive is never unpacked or deleted: when it is a GRF archive
  // its entries enter the map, so that a repack keeps them.
  return mergeMainArchive(*context.game, entry, context.grf->set, context.grf->map, context.grf->mainArchive);
}

ApplyOutcome extractGrfPatchToGameFolder(PatchApplyContext &context, const PatchEntry &entry) {
  GrfExtractOptions options;
  options.stopRequested = context.stopRequested;
  options.ownedNames = &context.ownedByItems;
  GrfExtractResult result = extractGrfPatch(*context.game, entry.path, options);
  if (result.failure) return std::move(result.failure);
  return result.end == GrfExtractEnd::Stopped ? ApplyEnd::Stopped : ApplyEnd::Done;
}

// Outside a run (no stage) the GRF rows that need the map do nothing.
MaybeFailure mergeGrfPatch(PatchApplyContext &context, const PatchEntry &entry) {
  if (!context.grf) return std::nullopt;
  return mergeGrfPatch(*context.game, entry, context.grf->set, context.grf->map, context.changed);
}

void removeGrfEntry(PatchApplyContext &context, const PatchEntry &entry) {
  if (!context.grf) return;
  removeGrfEntry(entry, context.grf->map, context.changed);
}

ApplyOutcome extractRarPatchIntoMap(PatchApplyContext &context, const PatchEntry &entry) {
  if (!context.grf) return ApplyEnd::Done;
  std::uint32_t entered = 0;
  RarExtractResult result =
      unpackRarPatchAsLooseFiles(*context.game, entry.path, context.settings->rarPassword, context.stopRequested,
                                 context.grf->map, entered, &context.ownedByItems);
  if (entered > 0) context.changed = true;
  if (result.failure) return std::move(result.failure);
  return result.end == RarExtractEnd::Stopped ? ApplyEnd::Stopped : ApplyEnd::Done;
}

MaybeFailure repackMainArchive(PatchApplyContext &context) {
  if (!context.grf || !context.changed) return std::nullopt;
  return replaceMainArchive(*context.game, context.grf->set, context.grf->map, *context.settings,
                            context.grf->mainArchive);
}

void cleanUpLooseFiles(PatchApplyContext &context) {
  if (context.grf) removeLooseFiles(*context.game, context.grf->map);
}

void endGrfStage(PatchApplyContext &context) {
  if (!context.grf) return;
  context.grf->set.close_all();
  context.grf->map.clear();
}
