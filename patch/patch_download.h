#pragma once
// Fetching the patch list and downloading patch files over the run's HTTP
// session, with the status texts and progress bar the player sees.
#include "app/failure.h"
#include "app/front_end.h"
#include "app/patcher_settings.h"
#include "app/variant.h"
#include "patch/patch_entry.h"

#include <cstdint>
#include <string>

class HttpSession;
namespace platform {
class GuardedFolder;
}

enum class DownloadOutcome {
  Done,    // the file (or the list) is here
  Failed,  // the run ends on a failure (the failure says why)
  Stopped, // the run was asked to stop
};

// How a download, or the list's fetch, ended: the failure when it failed.
// A fatal failure (isFatal) is left to the top of the run to report; a
// quiet one has already been shown (the status text, the list's box).
struct DownloadResult {
  DownloadOutcome outcome = DownloadOutcome::Done;
  MaybeFailure failure; // exactly when Failed

  static DownloadResult done() { return {}; }
  static DownloadResult stopped() { return {DownloadOutcome::Stopped, {}}; }
  static DownloadResult failed(Failure why) { return {DownloadOutcome::Failed, std::move(why)}; }
};

// The progress bar's colours for downloads.
extern const Rgb kProgressBarColour;
extern const Rgb kProgressBackgroundColour;

// The folder of partial downloads, "patcher\resume": kept by the clean-up
// of the temporary folder at the start of a run.
extern const char *const kResumeFolderPath;

// The partial download of ENTRY while a run writes it: "patcher\resume\" +
// 40 hex digits of the SHA-256 of its list path, checksum and size + ".part",
// so that a partial is only ever continued for the same list path with the
// same fields.
std::string resumeFilePath(const PatchEntry &entry);
// The same partial put aside by a run that gave it up, its bytes flushed to
// disk first (".kept" instead of ".part"). A next run continues it; a
// ".part" it finds was left by a run that ended without flushing it (killed,
// or a power cut, which may have lost bytes) and is only continued when the
// list's checksum will check every byte.
std::string keptPartialFilePath(const PatchEntry &entry);

// Removes the folder of partial downloads below GAME with everything in it
// (a completed run wants none of them); false when something could not be
// removed.
bool removePartialDownloads(const platform::GuardedFolder &game);

// Downloads the patch of ENTRY (its list path below patchFolderPath) into
// the file named by its local name below GAME, unless a copy (a file) is
// already there: one whose checksum is the list's when the list gives one,
// else one of the announced size. The bytes arrive in ENTRY's partial
// download, which takes the local name in one rename once complete (and
// checked); a partial left by an interrupted try or run is continued with a
// Range request ("206" appends, "200" starts over). With a size in the list,
// an answer of another length fails like one without a length; with a
// checksum, the download is hashed as it arrives, and one that does not match
// is deleted and fails (both values in the error log), except that a
// continued one is first tried again from the start. Transient failures are
// tried again (ServerTries, patch/server_choice.h). Failures come back as
// values: no usable answer from any server is the quiet PatchNotReceived
// ("Failed to get P", its status shown here); the last failure of an answer
// that had begun is the fatal "Failed to download file." (ChecksumMismatch
// when the bytes did not match, else DownloadFailed); a partial or the file
// that cannot be written or put in place is a fatal DiskWrite ("Failed to
// save patch file: ...", or "Failed to download file." with the system's
// reason for a write that failed).
// The full build sets the bar's own colours before each range or position
// change; the Classic build never does, so the bar keeps the system's colours.
DownloadResult downloadPatch(HttpSession &http, const platform::GuardedFolder &game, const PatcherSettings &settings,
                             const PatchEntry &entry, Variant variant = Variant::Pelora);

// Sizes shown to the player: kilobytes of 1024 bytes.
inline double kilobytes(double bytes) { return bytes / 1024.0; }
