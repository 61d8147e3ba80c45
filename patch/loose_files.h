#pragma once
// Loose files of the Classic build: the files of a Grf-kind RAR patch are
// unpacked below the workspace folder "patcher" and enter the GrfEntryMap with
// no source archive, so that the repack compresses them into the main archive.
// After the repack the run deletes them again, with the folders they leave
// empty.
//
// A loose file is keyed by its workspace path, "patcher" and the item's name
// inside the RAR archive joined by a backslash ("patcher\data\a.txt"). That
// one string is the path the repack reads, the path the clean-up deletes and
// the entry's name in the rebuilt archive, so the repack writer needs no
// second path per entry.
#include "grf/grf_merge_set.h"
#include "patch/rar_extract.h"

#include <atomic>
#include <cstdint>
#include <string>

// The key of the loose file unpacked from the RAR item NAME ('\' between folders).
std::string looseFileKey(const std::string &itemName);

// Enters the loose file at WORKSPACEPATH (its key): a new entry, or the
// replacement of the source of an entry with the same key.
void enterLooseFile(GrfEntryMap &map, const std::string &workspacePath);

// Kind Grf, extension rar: unpacks PATCHPATH into "patcher" below GAME (the
// files stay there) and enters one loose file per unpacked file, in archive
// order; folder items enter nothing. ENTERED counts the entries made. The
// patch file stays for the end of the run. Faults are those of the RAR
// extraction, returned.
RarExtractResult unpackRarPatchAsLooseFiles(const platform::GuardedFolder &game, const std::string &patchPath,
                                            const std::string &password, const std::atomic<bool> *stopRequested,
                                            GrfEntryMap &map, std::uint32_t &entered,
                                            const RunOwnedNames *ownedNames = nullptr);

// The clean-up after the repack, below GAME: walks MAP in key order and, for
// every loose file, deletes the file (a file already gone is passed over),
// then removes the folder that directly held it when that folder is empty or
// cannot be listed. Parent folders are not looked at, and the workspace
// folder itself always stays.
void removeLooseFiles(const platform::GuardedFolder &game, const GrfEntryMap &map);
