#pragma once
// The patch run: the one worker thread that brings the game up to date, and
// the state it shares with the main window.
#include "app/failure.h"
#include "app/patcher_settings.h"
#include "app/variant.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

class HttpSession; // the run's internet handle and connection (platform layer)
class VfsAccess;   // the full build's VFS access (patch/vfs_stage.h)
namespace platform {
class GuardedFolder;
}

struct PatchRunState {
  // Written only by the run; read by the window without a lock.
  std::atomic<int> inProgress{0};
  std::atomic<int> completed{0};
  // Set by the window to stop the run; the run stops promptly between file
  // operations and never leaves a game file half-written.
  std::atomic<bool> stopRequested{false};
  std::thread thread;
  // Kept for the life of the program and closed by its owner (the window's
  // destroy handler, or the tool), never by the run itself.
  std::unique_ptr<HttpSession> http;
  // An exception that left the run's thread (only a test's front end throws
  // one); finishPatchRun rethrows it.
  std::exception_ptr threadFailure;
  // Set by the run's thread as its last action.
  std::atomic<bool> threadEnded{false};

  PatchRunState();
  ~PatchRunState();
};

// The one shared state record of the program.
PatchRunState &patchRunState();

struct PatchRunConfig {
  Variant variant = Variant::Pelora;
  const PatcherSettings *settings = &patcherSettings;
  // The full build's VFS access; none in the Classic build.
  VfsAccess *vfs = nullptr;
  // An HTTP answer that sends nothing for this long fails.
  int httpStallTimeoutMs = 60000;
  // An HTTP answer that brings fewer than this many bytes in this long of
  // waiting fails (a drip never holds a run for ever).
  std::uint64_t httpSpeedFloorBytes = 1024;
  int httpSpeedFloorMs = 60000;
  // Bounds of a whole HTTP request: its headers complete within this long,
  // and after httpAverageFloorAfterMs of waiting at least this many bytes for
  // each second of waiting (so a drip just above the floor ends as well).
  int httpHeaderTimeoutMs = 60000;
  std::uint64_t httpAverageFloorBytesPerSecond = 8192;
  int httpAverageFloorAfterMs = 60000;
  // Transient HTTP failures are tried again this many times, after pauses
  // of httpRetryPauseMs, then twice as long each time.
  int httpRetries = 3;
  int httpRetryPauseMs = 1000;
};

enum class PatchRunEnd { Completed, Failed, Stopped };

// How the run's steps ended, and why when they failed.
struct PatchRunResult {
  PatchRunEnd end = PatchRunEnd::Completed;
  MaybeFailure failure; // exactly when Failed
};

// The run's steps on the calling thread, from setting inProgress to its end:
// take the folder (lock, workspace), connect, fetch the list, read it and
// download, apply, repack, clean up, make durable and record. The first
// failure ends them and comes back as the result; nothing here ends the
// process, and nothing is recorded in patcher.file after a failure.
PatchRunResult runPatchSteps(PatchRunState &state, const PatchRunConfig &config);

// The whole run: runPatchSteps, then the one fatal end of a run. A fatal
// failure (isFatal) ends the process here (endWithFailure); a quiet one has
// been shown by its step and the run returns Failed. Completed: the whole
// list was handled (also "no new updates"); Failed: the list or a patch could
// not be fetched, or the folder is another run's; Stopped: requestPatchRunStop.
PatchRunEnd runPatchRun(PatchRunState &state, const PatchRunConfig &config);

// Starts runPatchRun on its own thread, kept in state.thread.
void startPatchRunThread(PatchRunState &state, const PatchRunConfig &config);

// Asks the run to stop (it may be waiting in a download or between items).
void requestPatchRunStop(PatchRunState &state);

// Stops the run, waits for its thread to end, and closes its internet handles.
void finishPatchRun(PatchRunState &state);

// Asks the run to stop and waits at most TIMEOUTMS for its thread to end;
// then finishes it as finishPatchRun does and returns true. False when the
// thread is still busy (in one file operation): it is left running.
bool finishPatchRunWithin(PatchRunState &state, int timeoutMs);

// patcher.file: the number of the last patch applied, in the game folder.
extern const char *const kPatcherFilePath;

// The stored number from patcher.file below GAME; 0 when the file is missing
// or holds no readable number (the whole list is then applied again).
std::uint32_t readStoredNumber(const platform::GuardedFolder &game);
