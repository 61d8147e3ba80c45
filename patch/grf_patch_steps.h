#pragma once
// The patch run's GRF steps: merging GRF-kind patches and the main archive
// into the entry map, dropping names from it, and replacing the main archive
// with the repacked one.
#include "app/failure.h"
#include "app/patcher_settings.h"
#include "grf/grf_merge_set.h"
#include "patch/patch_entry.h"

#include <string>

namespace platform {
class GuardedFolder;
}

// True when the text after the first '.' of PATH is "grf" or "gpf", in any
// letter case.
bool hasGrfExtension(const std::string &path);

// Every step works in GAME, the game folder the run opened; a failure comes
// back as the value that ends the run.

// A Grf-kind patch with a grf or gpf extension: its file entries join the map,
// later ones replacing earlier ones; CHANGED is set when at least one entered.
// An archive that cannot be opened is the failure "Patch has invalid format:
// %s".
MaybeFailure mergeGrfPatch(const platform::GuardedFolder &game, const PatchEntry &entry, GrfMergeSet &set,
                           GrfEntryMap &map, bool &changed);

// A GrfDelete instruction: the whole path is erased from the map; CHANGED is
// set when it was there.
void removeGrfEntry(const PatchEntry &entry, GrfEntryMap &map, bool &changed);

// What the first work-list entry, the main archive, turned out to be.
struct MainArchiveState {
  bool exists = false; // a file of that name is there
  bool isGrf = false;  // and it is a GRF archive by its header
};

// The main archive entry: STATE says what it is; when the file is a GRF
// archive by its header, under whatever extension, its file entries enter the
// map (so that a repack keeps them); CHANGED is never touched, since the main
// archive alone never calls for a repack. A grf or gpf name that is missing or
// cannot be opened, and a file with a GRF header that cannot be opened, are
// the failure "Patch has invalid format: %s".
MaybeFailure mergeMainArchive(const platform::GuardedFolder &game, const PatchEntry &entry, GrfMergeSet &set,
                              GrfEntryMap &map, MainArchiveState &state);

// The repack at the end of a run whose map changed: writes "patcher\3DDATA.vfs",
// releases the merge set, removes "patcher\data", keeps a backup when the
// settings ask for one, and puts the new archive in place of the main archive
// in one step, so that the main archive is never missing. Refuses to replace
// a main archive that exists but is not a GRF archive, whose contents would
// otherwise be lost. Every failure that ends the run is returned.
MaybeFailure replaceMainArchive(const platform::GuardedFolder &game, GrfMergeSet &set, GrfEntryMap &map,
                                const PatcherSettings &settings, const MainArchiveState &mainArchive);

// Paths the repack uses.
extern const char *const kRepackTempPath;   // "patcher\3DDATA.vfs"
extern const char *const kMainBackupPath;   // "patcher\vfs.bak"
extern const char *const kRepackWorkFolder; // "patcher\data"
