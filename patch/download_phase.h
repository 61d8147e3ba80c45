#pragma once
// The download phase of a patch run: every patch of the list downloaded,
// several at a time, before any of them is applied.
#include "app/patcher_settings.h"
#include "app/variant.h"
#include "patch/patch_download.h"
#include "patch/patch_entry.h"

#include <atomic>
#include <vector>

class HttpSession;
namespace platform {
class GuardedFolder;
}

// Downloads every entry of ENTRIES (download kinds, in list order) below GAME
// with downloadPatch, up to CONCURRENCY at a time. Each download runs on a
// worker thread with its own sibling of HTTP (its own kept connection);
// workers take the entries in list order. Whatever a worker reports (status
// texts, progress, error-log entries, boxes) is handed to the calling thread
// and shown from there, each worker's reports in the order it made them (a
// run of one download's progress merged to its latest); the download scene of
// the guide plays once. The first download that fails stops the others
// (their bytes stay in their partials), its failure status is the last one
// shown, and its failure is the phase's (a fatal one wins over a quiet one
// met at the same time); STOP, once set, ends every download within about
// 100 ms. Done only when every entry is here.
DownloadResult downloadPatches(HttpSession &http, const platform::GuardedFolder &game, const PatcherSettings &settings,
                               const std::vector<PatchEntry> &entries, int concurrency, Variant variant,
                               const std::atomic<bool> &stop);
