// Placeholder until the patch run is written: it only keeps the flags right.
#include "patch/patch_run.h"

#include "platform/http_client.h"

PatchRunState::PatchRunState() = default;
PatchRunState::~PatchRunState() = default;

PatchRunState& patchRunState() {
  static PatchRunState state;
  return state;
}

PatchRunEnd runPatchRun(PatchRunState& state, const PatchRunConfig&) {
  state.inProgress = 1;
  state.completed = 1;
  state.inProgress = 0;
  return PatchRunEnd::Completed;
}

void startPatchRunThread(PatchRunState& state, const PatchRunConfig& config) {
  state.thread = std::thread([&state, config] { runPatchRun(state, config); });
}

void requestPatchRunStop(PatchRunState& state) { state.stopRequested = true; }

void finishPatchRun(PatchRunState& state) {
  requestPatchRunStop(state);
  if (state.thread.joinable()) state.thread.join();
}
