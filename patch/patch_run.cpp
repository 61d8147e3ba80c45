#include "patch/patch_run.h"

#include "app/failure.h"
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
#include <optional>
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

// Sets inProgress for the life of a run's steps, and gives it back as it was
// (runPatchRun keeps it set until its fatal end is shown).
struct InProgressMark {
  explicit InProgressMark(PatchRunState &state) : state_(state), before_(state.inProgress.load()) {
    state_.inProgress = 1;
  }
  ~InProgressMark() { state_.inProgress = before_; }
  PatchRunState &state_;
  int before_;
};

bool stopRequested(const PatchRunState &state) { return state.stopRequested.load(); }

} // namespace

std::uint32_t readStoredNumber(const platform::GuardedFolder &game) {
  // A missing file, or one without a readable number, re-applies the whole list.
  const std::string text = [&game] {
    std::string t;
    platform::File file = game.openForReading(kPatcherFilePath);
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

namespace {

// What a step says: nothing to go on with the next, or how the run ends here.
using StepEnd = std::optional<PatchRunResult>;

StepEnd endsAs(PatchRunEnd end) { return PatchRunResult{end, std::nullopt}; }
StepEnd failsWith(Failure failure) { return PatchRunResult{PatchRunEnd::Failed, std::move(failure)}; }
// A download or the list's fetch that did not bring its file ends the run.
StepEnd endsAs(DownloadResult result) {
  if (result.outcome == DownloadOutcome::Done) return std::nullopt;
  if (result.outcome == DownloadOutcome::Stopped) return endsAs(PatchRunEnd::Stopped);
  return failsWith(std::move(*result.failure));
}

// One run's steps and what they hand on to each other. The game folder,
// opened once by runPatchSteps, is passed to everything below that writes,
// reads or deletes in it.
class PatchSteps {
public:
  PatchSteps(PatchRunState &state, const PatchRunConfig &config, const platform::GuardedFolder &game)
      : state_(state), config_(config), settings_(*config.settings), game_(game) {}

  PatchRunResult run() {
    for (StepEnd (PatchSteps::*step)() :
         {&PatchSteps::takeTheFolder, &PatchSteps::connect, &PatchSteps::fetchList, &PatchSteps::readListAndDownload,
          &PatchSteps::apply, &PatchSteps::repack, &PatchSteps::cleanUp, &PatchSteps::record}) {
      if (StepEnd end = (this->*step)()) return std::move(*end);
    }
    state_.completed = 1;
    return {PatchRunEnd::Completed, std::nullopt};
  }

private:
  // One run per game folder, for the whole run. The launcher and pelora-patch
  // already hold it (taken before they touched anything); a second run says
  // so and ends without touching anything (no log: the log is the other run's);
  // so does a run whose lock file cannot be locked. What a killed run left in
  // the temporary folder belongs to no run now, and so do a repacked archive
  // that never took the main archive's place and the files unpacked for a
  // repack: the next repack makes them again.
  StepEnd takeTheFolder() {
    if (const RunLockResult taken = lock_.acquire(game_); taken != RunLockResult::Held) {
      MessageBoxRequest box;
      box.text = taken == RunLockResult::Busy ? kRunBusyMessage : lock_.refusal();
      box.caption = "Error";
      box.icon = MessageIcon::Error;
      frontEnd().showMessageBox(box);
      return failsWith(failureOf(FailureReason::RunLocked, "%s", box.text.c_str()));
    }
    emptyWorkspaceTemp(game_);
    game_.deleteFile(kRepackTempPath);
    game_.deleteTree(kRepackWorkFolder);
    return std::nullopt;
  }

  // The connection, kept in the state and closed by its owner.
  StepEnd connect() {
    if (!state_.http) {
      std::vector<HttpServer> servers;
      for (const ServerAddress &a : updateServers(settings_))
        servers.push_back(HttpServer{a.scheme, a.host, a.port});
      state_.http.reset(new HttpSession(servers));
    }
    HttpSession &http = *state_.http;
    http.setStopFlag(&state_.stopRequested);
    http.setStallTimeout(config_.httpStallTimeoutMs);
    http.setSpeedFloor(config_.httpSpeedFloorBytes, config_.httpSpeedFloorMs);
    http.setHeaderTimeout(config_.httpHeaderTimeoutMs);
    http.setAverageSpeedFloor(config_.httpAverageFloorBytesPerSecond, config_.httpAverageFloorAfterMs);
    http.setRetryPolicy(config_.httpRetries, config_.httpRetryPauseMs);
    return std::nullopt;
  }

  // The stored number comes first: the list is parsed whole, as the run will
  // parse it, before a line of it is used. The debug copy of the list is for
  // the operator.
  StepEnd fetchList() {
    stored_ = readStoredNumber(game_);
    if (StepEnd end = endsAs(fetchPatchList(*state_.http, settings_, stored_, kindRuleFor(config_.variant), list_)))
      return end;
    if (settings_.savePatchList) writePatchListDebugCopy(game_, list_.data(), list_.size());
    return std::nullopt;
  }

  // A local name must stay inside the game folder, must not be a file the run
  // keeps, and must not be the file of an earlier line: each is checked
  // before a byte is written.
  MaybeFailure refusedLocalName(const PatchEntry &entry, const std::string &listPath) {
    if (entry.path.empty() || platform::escapesBase(entry.path))
      return failureOf(FailureReason::UnsafeName,
                       "Security alert: trying to save a patch file outside the patcher directory \"%s\"",
                       entry.path.c_str());
    const std::string reserved = reservedNameReason(entry.path, ownedByDownloads_);
    if (!reserved.empty())
      return failureOf(FailureReason::UnsafeName, "%s", reservedDownloadMessage(entry.path, reserved).c_str());
    const LocalNameUse use{entry.path, listPath, entry.line};
    if (const auto first = localNames_.add(use))
      return failureOf(FailureReason::UnsafeName, "%s", duplicateLocalNameMessage(*first, use).c_str());
    return std::nullopt;
  }

  // The main archive heads the work list; the list's lines follow. One
  // download at a time: every accepted patch is downloaded before the next
  // line is read. Several: the accepted patches are collected and downloaded
  // together once the whole list is read. Nothing new ends the run here.
  StepEnd readListAndDownload() {
    HttpSession &http = *state_.http;
    workList_.push_back({settings_.mainArchiveName, PatchKind::Grf});
    const int concurrency = std::clamp<int>(settings_.downloadConcurrency, 1, kMaxDownloadConcurrency);
    ownedByDownloads_ = ownedNamesForDownloads(settings_, config_.vfs != nullptr);
    std::vector<PatchEntry> toDownload;
    StepEnd handlerEnd;
    const auto onAccepted = [&](std::uint32_t, const PatchEntry &entry, const std::string &listPath) {
      if (stopRequested(state_)) {
        handlerEnd = endsAs(PatchRunEnd::Stopped);
        return false;
      }
      if (!isDownloadKind(entry.kind)) return true;
      if (MaybeFailure refused = refusedLocalName(entry, listPath)) {
        handlerEnd = failsWith(std::move(*refused));
        return false;
      }
      if (concurrency > 1) {
        toDownload.push_back(entry);
        return true;
      }
      handlerEnd = endsAs(downloadPatch(http, game_, settings_, entry, config_.variant));
      return !handlerEnd;
    };
    parsed_ = parsePatchList(list_.data(), list_.size(), stored_, workList_, kindRuleFor(config_.variant), onAccepted);
    std::string().swap(list_);
    if (handlerEnd) return handlerEnd;
    if (!parsed_.ok) return failsWith(failureOf(FailureReason::BadList, "%s", parsed_.faultMessage.c_str()));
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
      if (StepEnd end = endsAs(
              downloadPatches(http, game_, settings_, toDownload, concurrency, config_.variant, state_.stopRequested)))
        return end;
    }
    if (!parsed_.anyAccepted) {
      removePartialDownloads(game_);
      setStatusText("Status: No new updates.\r\nInfo:-----\r\nProgress:-----");
      state_.completed = 1;
      return endsAs(PatchRunEnd::Completed);
    }
    // A stop asked during the last download ends the run before anything is applied.
    if (stopRequested(state_)) return endsAs(PatchRunEnd::Stopped);
    return std::nullopt;
  }

  // Every patch in list order, the main archive first (GRF: its own entries;
  // they never call for a repack by themselves). An item named like a file
  // the run keeps ends the run before any patch is applied, not halfway
  // through one.
  StepEnd apply() {
    grf_ = beginGrfStage(settings_);
    context_.variant = config_.variant;
    context_.settings = &settings_;
    context_.stopRequested = &state_.stopRequested;
    context_.grf = grf_.get();
    context_.vfs = config_.vfs;
    context_.game = &game_;
    context_.ownedByItems =
        ownedNamesForItems(settings_, mergesIntoMainArchive(workList_, config_.variant), config_.vfs != nullptr);
    context_.changed = false;
    setStatusText("Status: Processing downloaded patches...\r\nInfo:-----\r\nProgress:-----");
    if (MaybeFailure failure =
            refuseReservedRarItems(game_, workList_, config_.variant, settings_.rarPassword, context_.ownedByItems))
      return failsWith(std::move(*failure));
    if (MaybeFailure failure = applyMainArchive(context_, workList_[0])) return failsWith(std::move(*failure));
    context_.changed = false;
    for (size_t i = 1; i < workList_.size(); ++i) {
      ApplyOutcome outcome = applyPatch(workList_[i], context_);
      if (outcome.failure) return failsWith(std::move(*outcome.failure));
      if (outcome.stopped()) return endsAs(PatchRunEnd::Stopped);
    }
    if (stopRequested(state_)) return endsAs(PatchRunEnd::Stopped);
    return std::nullopt;
  }

  // GRF: the repack, when the changed mark is set.
  StepEnd repack() {
    if (MaybeFailure failure = repackMainArchive(context_)) return failsWith(std::move(*failure));
    setStatusText("Status: Repack complete, now cleaning workspace...\r\nInfo:-----\r\nProgress:-----");
    return std::nullopt;
  }

  // The downloaded folder and GRF patches go, never the main archive; Classic:
  // the files unpacked for the repack, and the folders they leave empty; the
  // partial downloads of patches the list no longer names.
  StepEnd cleanUp() {
    for (size_t i = 1; i < workList_.size(); ++i) {
      const PatchEntry &entry = workList_[i];
      if (entry.kind == PatchKind::Fld || entry.kind == PatchKind::Grf) game_.deleteFile(entry.path);
    }
    cleanUpLooseFiles(context_);
    removePartialDownloads(game_);
    setStatusText("Status: Patch process complete at number %u.\r\nInfo:-----\r\nProgress:-----", parsed_.lastAccepted);
    // The Classic guide has no patching-finished scene: straight on to patcher.file.
    if (config_.variant != Variant::Classic) frontEnd().playGuideScene(3);
    return std::nullopt;
  }

  // Everything patcher.file is about to vouch for reaches the disk first: the
  // game files written, renamed and deleted, the main archive's swap, and the
  // VFS archive the game's library wrote. patcher.file is written through a
  // temporary file, so a crash never leaves it empty.
  StepEnd record() {
    if (config_.vfs && config_.vfs->isOpen()) {
      game_.noteChangedFile(VfsTarget::kIndexFile);
      game_.noteChangedFile(settings_.vfsArchiveName);
    }
    std::string unflushed;
    if (!game_.makeChangesDurable(&unflushed)) return failsWith(notRecorded(unflushed));
    if (!game_.writeFileAtomically(kPatcherFilePath, std::to_string(parsed_.lastAccepted)))
      return failsWith(notRecorded(kPatcherFilePath));
    endGrfStage(context_);
    grf_.reset();
    return std::nullopt;
  }

  // The number cannot be recorded: the run ends with why and where.
  static Failure notRecorded(const std::string &path) {
    const std::string detail = failureDetail(platform::lastSystemError(), path);
    return failureOf(FailureReason::DiskWrite, "Failed to write last index to patcher.file%s", detail.c_str());
  }

  PatchRunState &state_;
  const PatchRunConfig &config_;
  const PatcherSettings &settings_;
  const platform::GuardedFolder &game_;
  RunLock lock_;
  std::uint32_t stored_ = 0;
  std::string list_;
  std::vector<PatchEntry> workList_;
  RunOwnedNames ownedByDownloads_;
  LocalNameRegister localNames_;
  PatchListParseResult parsed_;
  GrfStagePtr grf_;
  PatchApplyContext context_;
};

} // namespace

PatchRunResult runPatchSteps(PatchRunState &state, const PatchRunConfig &config) {
  // The window asks before quitting while this mark is set.
  InProgressMark mark(state);
  if (stopRequested(state)) return {PatchRunEnd::Stopped, std::nullopt};
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  PatchSteps steps(state, config, game);
  return steps.run();
}

PatchRunEnd runPatchRun(PatchRunState &state, const PatchRunConfig &config) {
  InProgressMark mark(state);
  PatchRunResult result = runPatchSteps(state, config);
  // The one fatal end of a run, while the run still counts as in progress.
  if (result.failure && isFatal(result.failure->reason)) endWithFailure(*result.failure);
  return result.end;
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
