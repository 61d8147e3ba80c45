#include "patch/patch_run.h"

#include "app/front_end.h"
#include "app/report.h"
#include "patch/download_phase.h"
#include "patch/grf_patch_steps.h"
#include "patch/local_names.h"
#include "patch/patch_apply.h"
#include "patch/patch_download.h"
#include "patch/patch_list_fetch.h"
#include "patch/patch_list_parser.h"
#include "patch/rar_item_check.h"
#include "patch/run_lock.h"
#include "platform/guarded_folder.h"
#include "platform/http_client.h"
#include "platform/system_error.h"
#include "platform/win_path.h"
#include "vfs/vfs_access.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

const char *const kPatcherFilePath = "patcher.file";

PatchRunState::PatchRunState() = default;
// The owner ends the run with finishPatchRun. A run still going when the
// state goes away (the process is ending) is asked to stop and left to the
// end of the process, so that the exit never waits on it.
PatchRunState::~PatchRunState() {
  if (thread.joinable()) {
    stopRequested = true;
    thread.detach();
  }
}

PatchRunState &patchRunState() {
  static PatchRunState state;
  return state;
}

namespace {

// Clears inProgress on every way out of the run.
struct InProgressMark {
  explicit InProgressMark(PatchRunState &state) : state_(state) { state_.inProgress = 1; }
  ~InProgressMark() { state_.inProgress = 0; }
  PatchRunState &state_;
};

bool stopRequested(const PatchRunState &state) { return state.stopRequested.load(); }

} // namespace

std::uint32_t readStoredNumber() {
  // A missing file, or one without a readable number, re-applies the whole list.
  const std::string text = [] {
    std::string t;
    platform::File file = platform::GuardedFolder::current().openForReading(kPatcherFilePath);
    if (file.valid()) {
      char buf[64];
      const std::int64_t n = file.read(buf, sizeof buf - 1);
      if (n > 0) t.assign(buf, static_cast<size_t>(n));
    }
    return t;
  }();
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  std::uint64_t value = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= 0xFFFFFFFFull) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || value > 0xFFFFFFFFull) return 0;
  return static_cast<std::uint32_t>(value);
}

PatchRunEnd runPatchRun(PatchRunState &state, const PatchRunConfig &config) {
  const PatcherSettings &settings = *config.settings;
  // The window asks before quitting while this mark is set.
  InProgressMark mark(state);
  if (stopRequested(state)) return PatchRunEnd::Stopped;

  // One run per game folder, for the whole run. The launcher and pelora-patch
  // already hold it (taken before they touched anything); a second run says
  // so and ends without touching anything (no log: the log is the other run's);
  // so does a run whose lock file cannot be locked.
  RunLock lock;
  if (const RunLockResult taken = lock.acquire(); taken != RunLockResult::Held) {
    MessageBoxRequest box;
    box.text = taken == RunLockResult::Busy ? kRunBusyMessage : lock.refusal();
    box.caption = "Error";
    box.icon = MessageIcon::Error;
    frontEnd().showMessageBox(box);
    return PatchRunEnd::Failed;
  }
  // What a killed run left in the temporary folder belongs to no run now, and
  // so do a repacked archive that never took the main archive's place and the
  // files unpacked for a repack: the next repack makes them again.
  emptyWorkspaceTemp();
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  game.deleteFile(kRepackTempPath);
  game.deleteTree(kRepackWorkFolder);

  // The connection, kept in the state and closed by its owner.
  if (!state.http) {
    std::vector<HttpServer> servers;
    for (const ServerAddress &a : updateServers(settings))
      servers.push_back(HttpServer{a.scheme, a.host, a.port});
    state.http.reset(new HttpSession(servers));
  }
  HttpSession &http = *state.http;
  http.setStopFlag(&state.stopRequested);
  http.setStallTimeout(config.httpStallTimeoutMs);
  http.setSpeedFloor(config.httpSpeedFloorBytes, config.httpSpeedFloorMs);
  http.setHeaderTimeout(config.httpHeaderTimeoutMs);
  http.setAverageSpeedFloor(config.httpAverageFloorBytesPerSecond, config.httpAverageFloorAfterMs);
  http.setRetryPolicy(config.httpRetries, config.httpRetryPauseMs);

  // The stored number comes first: the list is parsed whole, as the run will
  // parse it, before a line of it is used.
  const std::uint32_t stored = readStoredNumber();
  std::string list;
  switch (fetchPatchList(http, settings, stored, kindRuleFor(config.variant), list)) {
  case DownloadOutcome::Done:
    break;
  case DownloadOutcome::Failed:
    return PatchRunEnd::Failed;
  case DownloadOutcome::Stopped:
    return PatchRunEnd::Stopped;
  }

  // The debug copy of the list, for the operator.
  if (settings.savePatchList) writePatchListDebugCopy(list.data(), list.size());

  // The main archive heads the work list.
  std::vector<PatchEntry> workList;
  workList.push_back({settings.mainArchiveName, PatchKind::Grf});

  // One download at a time: every accepted patch is downloaded before the
  // next line is read. Several: the accepted patches are collected and
  // downloaded together once the whole list is read.
  const int concurrency = std::clamp<int>(settings.downloadConcurrency, 1, kMaxDownloadConcurrency);
  std::vector<PatchEntry> toDownload;
  DownloadOutcome downloadEnd = DownloadOutcome::Done;
  const RunOwnedNames ownedByDownloads = ownedNamesForDownloads(settings, config.vfs != nullptr);
  LocalNameRegister localNames;
  const auto onAccepted = [&](std::uint32_t, const PatchEntry &entry, const std::string &listPath) {
    if (stopRequested(state)) {
      downloadEnd = DownloadOutcome::Stopped;
      return false;
    }
    if (!isDownloadKind(entry.kind)) return true;
    // A local name must stay inside the game folder, must not be a file the
    // run keeps, and must not be the file of an earlier line: each is checked
    // before a byte is written.
    if (entry.path.empty() || platform::escapesBase(entry.path))
      reportError(1, "Security alert: trying to save a patch file outside the patcher directory \"%s\"",
                  entry.path.c_str());
    const std::string reserved = reservedNameReason(entry.path, ownedByDownloads);
    if (!reserved.empty()) reportError(1, "%s", reservedDownloadMessage(entry.path, reserved).c_str());
    const LocalNameUse use{entry.path, listPath, entry.line};
    if (const auto first = localNames.add(use)) reportError(1, "%s", duplicateLocalNameMessage(*first, use).c_str());
    if (concurrency > 1) {
      toDownload.push_back(entry);
      return true;
    }
    downloadEnd = downloadPatch(http, settings, entry, config.variant);
    return downloadEnd == DownloadOutcome::Done;
  };
  PatchListParseResult parsed =
      parsePatchList(list.data(), list.size(), stored, workList, kindRuleFor(config.variant), onAccepted);
  std::string().swap(list);
  if (!parsed.ok) reportError(1, "%s", parsed.faultMessage.c_str());
  if (parsed.stoppedByHandler)
    return downloadEnd == DownloadOutcome::Stopped ? PatchRunEnd::Stopped : PatchRunEnd::Failed;
  if (!toDownload.empty()) {
    // What is to come, for the front ends' view of the whole run: the
    // patches, and their bytes when the list gives every size.
    ProgressEvent plan;
    plan.kind = ProgressEvent::Kind::Plan;
    plan.total = toDownload.size();
    for (const PatchEntry &entry : toDownload) {
      if (!entry.size) {
        plan.bytes = 0;
        break;
      }
      plan.bytes += *entry.size;
    }
    frontEnd().showProgress(plan);
    downloadEnd = downloadPatches(http, settings, toDownload, concurrency, config.variant, state.stopRequested);
    if (downloadEnd != DownloadOutcome::Done)
      return downloadEnd == DownloadOutcome::Stopped ? PatchRunEnd::Stopped : PatchRunEnd::Failed;
  }

  if (!parsed.anyAccepted) {
    removePartialDownloads();
    setStatusText("Status: No new updates.\r\nInfo:-----\r\nProgress:-----");
    state.completed = 1;
    return PatchRunEnd::Completed;
  }

  // A stop asked during the last download ends the run before anything is applied.
  if (stopRequested(state)) return PatchRunEnd::Stopped;

  // GRF: the entry map and the merge set of the processing phase.
  GrfStagePtr grf = beginGrfStage(settings);
  PatchApplyContext context;
  context.variant = config.variant;
  context.settings = &settings;
  context.stopRequested = &state.stopRequested;
  context.grf = grf.get();
  context.vfs = config.vfs;
  context.game = &game;
  context.ownedByItems =
      ownedNamesForItems(settings, mergesIntoMainArchive(workList, config.variant), config.vfs != nullptr);
  context.changed = false;
  setStatusText("Status: Processing downloaded patches...\r\nInfo:-----\r\nProgress:-----");
  // An item named like a file the run keeps ends the run before any patch is
  // applied, not halfway through one.
  if (auto failure = refuseReservedRarItems(game, workList, config.variant, settings.rarPassword, context.ownedByItems))
    endWithFailure(*failure);

  // In list order, the main archive first. Its own contents never call for a
  // repack by themselves.
  if (auto failure = applyMainArchive(context, workList[0])) endWithFailure(*failure); // GRF: its own entries
  context.changed = false;
  for (size_t i = 1; i < workList.size(); ++i) {
    const ApplyOutcome outcome = applyPatch(workList[i], context);
    if (outcome.failure) endWithFailure(*outcome.failure);
    if (outcome.stopped()) return PatchRunEnd::Stopped;
  }
  if (stopRequested(state)) return PatchRunEnd::Stopped;

  // GRF: the repack, when the changed mark is set.
  if (auto failure = repackMainArchive(context)) endWithFailure(*failure);

  setStatusText("Status: Repack complete, now cleaning workspace...\r\nInfo:-----\r\nProgress:-----");

  // The downloaded folder and GRF patches go; never the main archive.
  for (size_t i = 1; i < workList.size(); ++i) {
    const PatchEntry &entry = workList[i];
    if (entry.kind == PatchKind::Fld || entry.kind == PatchKind::Grf) game.deleteFile(entry.path);
  }
  // Classic: the files unpacked for the repack, and the folders they leave empty.
  cleanUpLooseFiles(context);
  // Partial downloads of patches the list no longer names.
  removePartialDownloads();

  setStatusText("Status: Patch process complete at number %u.\r\nInfo:-----\r\nProgress:-----", parsed.lastAccepted);
  // The Classic guide has no patching-finished scene: straight on to patcher.file.
  if (config.variant != Variant::Classic) frontEnd().playGuideScene(3);

  // Everything patcher.file is about to vouch for reaches the disk first:
  // the game files written, renamed and deleted, the main archive's swap, and
  // the VFS archive the game's library wrote.
  if (config.vfs && config.vfs->isOpen()) {
    game.noteChangedFile(VfsTarget::kIndexFile);
    game.noteChangedFile(settings.vfsArchiveName);
  }
  std::string unflushed;
  if (!game.makeChangesDurable(&unflushed)) {
    const std::string detail = failureDetail(platform::lastSystemError(), unflushed);
    reportError(1, "Failed to write last index to patcher.file%s", detail.c_str());
  }
  // Written through a temporary file, so a crash never leaves it empty.
  if (!game.writeFileAtomically(kPatcherFilePath, std::to_string(parsed.lastAccepted))) {
    const std::string detail = failureDetail(platform::lastSystemError(), kPatcherFilePath);
    reportError(1, "Failed to write last index to patcher.file%s", detail.c_str());
  }
  endGrfStage(context);
  grf.reset();

  state.completed = 1;
  return PatchRunEnd::Completed;
}

void startPatchRunThread(PatchRunState &state, const PatchRunConfig &config) {
  state.threadEnded = false;
  state.thread = std::thread([&state, config] {
    try {
      runPatchRun(state, config);
    } catch (...) {
      state.threadFailure = std::current_exception();
    }
    state.threadEnded = true;
  });
}

void requestPatchRunStop(PatchRunState &state) { state.stopRequested = true; }

bool finishPatchRunWithin(PatchRunState &state, int timeoutMs) {
  requestPatchRunStop(state);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (state.thread.joinable() && !state.threadEnded && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (state.thread.joinable() && !state.threadEnded) return false;
  finishPatchRun(state);
  return true;
}

void finishPatchRun(PatchRunState &state) {
  requestPatchRunStop(state);
  if (state.thread.joinable()) state.thread.join();
  state.http.reset();
  if (state.threadFailure) {
    std::exception_ptr failure = state.threadFailure;
    state.threadFailure = nullptr;
    std::rethrow_exception(failure);
  }
}
