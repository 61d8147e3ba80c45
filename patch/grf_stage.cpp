// The GRF rows of the patch run, not written yet: every one does nothing.
#include "patch/grf_stage.h"

#include "patch/patch_apply.h"

struct GrfStage {};

void destroyGrfStage(GrfStage *stage) { delete stage; }

GrfStagePtr beginGrfStage(const PatcherSettings &) { return GrfStagePtr(new GrfStage); }

void applyMainArchive(PatchApplyContext &context, const PatchEntry &entry) { applyPatch(entry, context); }

void extractGrfPatchToGameFolder(PatchApplyContext &, const PatchEntry &) {}

void mergeGrfPatch(PatchApplyContext &, const PatchEntry &) {}

void removeGrfEntry(PatchApplyContext &, const PatchEntry &) {}

void repackMainArchive(PatchApplyContext &) {}

void endGrfStage(PatchApplyContext &) {}
