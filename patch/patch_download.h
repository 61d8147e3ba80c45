#pragma once
// Fetching the patch list and downloading patch files over the run's HTTP
// session, with the status texts and progress bar the player sees.
#include "app/front_end.h"
#include "app/patcher_settings.h"
#include "app/variant.h"
#include "patch/patch_entry.h"

#include <cstdint>
#include <string>

class HttpSession;

enum class DownloadOutcome {
  Done,    // the file (or the list) is here
  Failed,  // the run ends on a failure (the status text says why)
  Stopped, // the run was asked to stop
};

// The progress bar's colours for downloads.
extern const Rgb kProgressBarColour;
extern const Rgb kProgressBackgroundColour;

// The largest patch list accepted (64 MiB): a list announced above it fails
// before anything is read.
constexpr std::uint32_t kPatchListLimit = 64u << 20;

// GETs the patch list. On Done, TEXT holds exactly the received bytes. A list
// answer without a usable length (or one that ends early, or one announced
// above kPatchListLimit) shows the box "Failed to get " + list path and the
// "Failed to get patch list." status. Every failed request logs why in the
// error log ("Failed to get PATH: REASON").
DownloadOutcome fetchPatchList(HttpSession &http, const PatcherSettings &settings, std::string &text);

// Downloads the patch of ENTRY (its list path below patchFolderPath) into
// the file named by its local name in the working folder, unless a copy is
// already there: one whose checksum is the list's when the list gives one,
// else one of the announced size. With a size in the list, an answer of
// another length fails like one without a length; with a checksum, the
// download is hashed as it arrives, and one that does not match is deleted and
// fails (fatal "Failed to download file.", both values in the error log).
// Failures after the answer has started are fatal reports.
// The full build sets the bar's own colours before each range or position
// change; the Classic build never does, so the bar keeps the system's colours.
DownloadOutcome downloadPatch(HttpSession &http, const PatcherSettings &settings, const PatchEntry &entry,
                              Variant variant = Variant::Pelora);

// Sizes shown to the player: kilobytes of 1024 bytes.
inline double kilobytes(double bytes) { return bytes / 1024.0; }
