#pragma once
// Local names a patch run keeps for itself, and local names used twice in
// one list. The patch run and `pelora-patchlist check` share these rules.
//
// localNameKey is the engine's one notion of "the same name": the run's own
// files, the download names of a list, and the RAR items of a patch (the
// places of waiting copies, the folders made, the sources of hard links) are
// all compared by it. Names are compared the way Windows sees them: `\` and `/` alike, empty and
// "." parts dropped, ".." taken back, ASCII letters without regard to case.
// So "Patcher\\Error.LOG", "patcher/./error.log" and "a\\..\\patcher\\error.log"
// are all the error log.
#include "app/patcher_settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The files the run itself keeps or writes, besides patcher.file and the
// workspace folder "patcher" with everything in it (always reserved). An
// empty name reserves nothing.
struct RunOwnedNames {
  std::string mainArchive; // the main archive, in a run that merges into it
  std::string vfsArchive;  // the VFS archive, in a run that writes into it
  std::string vfsIndex;    // the VFS index, likewise
  std::string skinFolder;  // the skin folder inside "patcher"
};

// Downloads: every downloaded file is written over whatever has its name and
// the Fld and Grf ones are deleted at the end, so the main archive is always
// reserved; the VFS archive and index when the run has the VFS access.
RunOwnedNames ownedNamesForDownloads(const PatcherSettings &settings, bool withVfs);

// Items of patches (RAR items in the game folder, GRF folder entries): the
// main archive only in a run that merges into it (MERGES), the VFS archive
// and index when the run has the VFS access.
RunOwnedNames ownedNamesForItems(const PatcherSettings &settings, bool merges, bool withVfs);

// The comparison key of a relative path: lower-case ASCII, `\` between the
// parts, "." and empty parts dropped, ".." taken back ("" for the game folder
// itself; a leading ".." stays, such names are refused elsewhere).
std::string localNameKey(std::string_view path);

// What PATH (relative to the game folder) names that the run keeps or
// writes ("the main archive", "the workspace folder patcher"); empty when it
// is free to write.
std::string reservedNameReason(std::string_view path, const RunOwnedNames &owned);

// Why an item unpacked into the workspace folder (VFS mode, the Classic
// build's loose files) under ITEMNAME (its path below "patcher") would land
// on a file the workspace keeps: the error log, the skin folder, the backup
// and the repack's temporary archive, the temporary and resume folders, the
// run lock. Empty when it is free.
std::string reservedWorkspaceItemReason(std::string_view itemName, const RunOwnedNames &owned);

// The fatal messages for the refusals above, one per road.
std::string reservedDownloadMessage(const std::string &localName, const std::string &reason);
std::string reservedItemMessage(const std::string &itemName, const std::string &patchPath, const std::string &reason);

// One download line of a list: its local name, the list path as written and
// its 1-based line in the list (0 when not known).
struct LocalNameUse {
  std::string localName;
  std::string listPath;
  unsigned line = 0;
};

// Finds local names used twice in one list.
class LocalNameRegister {
public:
  // Records USE. When an earlier line has the same local name (compared as
  // localNameKey does), returns that earlier line and records nothing.
  std::optional<LocalNameUse> add(const LocalNameUse &use);

private:
  std::unordered_map<std::string, LocalNameUse> seen_;
};

// The fatal message for a second line that reuses FIRST's local name.
std::string duplicateLocalNameMessage(const LocalNameUse &first, const LocalNameUse &second);
