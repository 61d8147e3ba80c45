#pragma once
// Unpacking a GRF or GPF patch of the folder kind into the game folder.
#include "app/failure.h"

#include <atomic>
#include <string>

struct RunOwnedNames;
namespace platform {
class GuardedFolder;
}

struct GrfExtractOptions {
  // Checked between entries: a stop leaves every game file whole.
  const std::atomic<bool> *stopRequested = nullptr;
  // The files the run keeps (patch/local_names.h): an entry named like one of
  // them ends the run before anything of the patch is written. None: no
  // entry is checked.
  const RunOwnedNames *ownedNames = nullptr;
};

enum class GrfExtractEnd { Done, Stopped };

struct GrfExtractResult {
  GrfExtractEnd end = GrfExtractEnd::Done;
  MaybeFailure failure; // set: the fault that ends the run
};

// Writes every entry of the archive at PATH below GAME, with the archive's
// folder structure. Each entry is written to a temporary file in
// "patcher\tmp" and renamed into place once complete, so a game file is
// either the old one or the whole new one, whatever happens meanwhile.
//
// Entries whose names are absolute or climb out of the game folder are
// refused: they go to the error log and the others go on. Every other fault
// is returned as the failure that ends the run, and the caller records
// nothing:
// - a patch that is no GRF archive, or an entry whose data is damaged: the
//   "grflib failure message: %s" box, the local copy is deleted (the next
//   start downloads it again), then the failure "Fatal error %s";
// - an entry that cannot be written (a full disk, a read-only folder): the
//   error log line and the failure with the system's text and the path; the
//   local copy stays.
// A stop between entries returns Stopped.
GrfExtractResult extractGrfPatch(const platform::GuardedFolder &game, const std::string &path,
                                 const GrfExtractOptions &options = {});

// NAME with every byte that the system's 8-bit text cannot hold (here: bytes
// that do not form UTF-8) replaced by '?', cut to 255 bytes.
std::string passThroughCodePage(const std::string &name);
