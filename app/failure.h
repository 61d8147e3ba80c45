#pragma once
// A failure met inside the engine travels as a value: the step that meets it
// returns a Failure, every caller hands it up unchanged, and the run ends it in
// one place (endWithFailure), which shows the box, logs the text and ends the
// process. Nothing below the top of the run ends the process or parses a
// message to learn what went wrong: the reason says it.
#include "app/report.h"

#include <optional>
#include <string>

enum class FailureReason {
  // A name from the list or an archive that would leave the game folder, or
  // that names a file the run keeps.
  UnsafeName,
  // The list could not be fetched, parsed or verified on any server.
  BadList,
  // A download failed for good; ChecksumMismatch: its bytes are not the ones
  // the list vouches for.
  DownloadFailed,
  ChecksumMismatch,
  // A patch archive is damaged or cannot be read.
  DamagedArchive,
  // A write, rename, delete or flush below the game folder failed.
  DiskWrite,
  // The game's VFS library or its host refused or failed.
  Vfs,
  // The main archive could not be repacked.
  Repack,

  // The apply side (patch/, grf/grf_repack):
  // A delete instruction names a file where a folder is, or a folder where a
  // file is.
  DeleteMismatch,
  // A patch or a file to repack could not be opened or read.
  DiskRead,
  // A patch item is encrypted and cannot be unpacked.
  EncryptedItem,
  // Not enough memory to open a patch, or for the list or a download.
  NoMemory,

  // The fetch and run side. These three are not fatal: the step that met
  // them has shown the player why (a status text, the list's box, the lock's
  // box), and the run ends as failed without ending the process.
  // ListNotReceived: no server gave the list at all; PatchNotReceived: no
  // server gave a usable answer for a patch ("Failed to get"); RunLocked:
  // another run holds the game folder, or its lock cannot be taken.
  ListNotReceived,
  PatchNotReceived,
  RunLocked,
  // The settings' list keys are malformed (a buffer for the list or a
  // download that cannot be had is NoMemory).
  BadSettings,
};

// Whether a failure of REASON ends the process at the top of the run (the
// box, the log line, the exit code), or only ends the run as failed.
bool isFatal(FailureReason reason);

struct Failure {
  FailureReason reason = FailureReason::DiskWrite;
  // The box text as the player sees it, also the error log's line (cut as
  // reportError cuts it).
  std::string message;
  // The system error code when the failure was met; the process ends with it
  // (never 0: a failure is never reported as success).
  int systemError = 0;
};

// A step's answer: nothing when it did its work, the failure otherwise.
using MaybeFailure = std::optional<Failure>;

// A failure with the formatted text, keeping the calling thread's system
// error code (read before anything else runs).
Failure failureOf(FailureReason reason, const char *format, ...) PELORA_PRINTF(2, 3);

// The one fatal end of a run: the error box, the log line, and the end of the
// process with the failure's system error code (1 when it has none).
[[noreturn]] void endWithFailure(const Failure &failure);
