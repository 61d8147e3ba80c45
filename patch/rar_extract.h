#pragma once
// RAR patch extraction over libarchive. Faults are told apart by the RAR
// result codes 11, 12, 13 and 15 and their messages, which the error log and
// the players' reports use.
//
// Game-folder mode unpacks every item into the working folder; VFS mode
// unpacks into "patcher\" and hands every file to a hook (the VFS controller
// adds it to the VFS archive), then deletes the unpacked copy. Workspace mode
// unpacks into "patcher\" too and hands every file to a hook, but keeps the
// unpacked copy (the Classic build repacks it later). The patch file is
// deleted once its contents have been handled, unless the request keeps it.
//
// Every write goes through the guarded folder (platform/guarded_folder.h):
// each file is written to a temporary file in "patcher\tmp" and renamed into
// place when complete, so a failed or stopped item never leaves a
// half-written file, and names are matched as the Windows game sees them. VFS
// mode looks at the folder of an added file once the following items are not
// files of that folder, which leaves the same folders as looking after every
// file.
//
// The extraction is built of three pieces: the archive is read by the one
// RAR reader (patch/rar_reader.h), each item is written by the item writer
// (patch/rar_item_writer.h), and what becomes of it next is the hand-off's
// (patch/rar_handoff.h). libarchive does not check the CRC-32 of stored
// items; the hand-off does, on a second thread while the items are unpacked.
// In game-folder mode the unpacked items wait in "patcher\tmp" until that
// check has ended and are then put in place, so a damaged stored item changes
// nothing in the game folder; in VFS and workspace mode the unpacked items
// are handed on only once the check has ended.
//
// Items that would land outside the destination folder (absolute names, "..",
// through a link) are refused and never written. Link items are never made
// (the game has no use for them and they would steer later writes): they are
// refused and logged, as a name that climbs out.
//
// Passwords: the password setting is handed to libarchive, but libarchive
// cannot decrypt RAR archives: an encrypted item fails as an item that cannot
// be extracted, and an archive with encrypted headers cannot be opened.
#include "app/failure.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

struct RunOwnedNames;
namespace platform {
class GuardedFolder;
}

// The RAR result codes that the messages tell apart.
enum RarResultCode : int {
  kRarSuccess = 0,
  kRarNoMemory = 11,    // "Not enough memory to open %s"
  kRarBadData = 12,     // "Header data broken: %s"
  kRarBadArchive = 13,  // "%s is not a valid RAR archive"
  kRarOpenError = 15,   // "Cannot open %s"
  kRarCreateError = 16, // the codes below read "Unknown Error: %s"
  kRarReadError = 17,
  kRarWriteError = 18,
  kRarMissingPassword = 22,
};

// The message format for CODE, with one %s for the patch path.
const char *rarResultMessage(int code);

enum class RarMode { GameFolder, Vfs, Workspace };

struct RarItem {
  std::string name;     // the path inside the archive, '\' between folders
  std::string diskPath; // where it was unpacked, relative, '\' between folders, spelled as on disk
  bool folder = false;  // a folder entry
};

// VFS mode: called for every unpacked file that is not a folder entry; false
// means the file could not be added (the extraction fails).
using RarItemHook = std::function<bool(const RarItem &item)>;

// Workspace mode: called for every unpacked file (links are never made),
// which stays on disk.
using RarUnpackedHook = std::function<void(const RarItem &item)>;

struct RarExtractRequest {
  std::string patchPath; // the patch's local path
  RarMode mode = RarMode::GameFolder;
  std::string vfsArchiveName; // VFS mode: the archive the items go into
  RarItemHook addToVfs;       // VFS mode
  // VFS mode, in place of addToVfs: additions started and answered later, in
  // the order started (true: added), at most vfsAddsInFlight unanswered; a
  // copy stays where it is until its addition was answered.
  std::function<void(const RarItem &item)> startVfsAdd;
  std::function<bool()> vfsAddAnswer;
  std::size_t vfsAddsInFlight = 1;
  RarUnpackedHook onUnpacked; // Workspace mode
  bool keepPatchFile = false; // the patch file stays after a complete extraction
  std::string password;       // empty: none is given to the library
  const std::atomic<bool> *stopRequested = nullptr;
  // The files the run keeps (patch/local_names.h): an item that would be
  // written over one of them ends the run before it is written. None: no item
  // is checked.
  const RunOwnedNames *ownedNames = nullptr;
};

enum class RarExtractEnd { Done, Stopped };

struct RarExtractResult {
  RarExtractEnd end = RarExtractEnd::Done;
  MaybeFailure failure; // set: the fault that ends the run
};

// Extracts the patch below GAME, the game folder. An archive that cannot be
// opened or whose headers are damaged shows the message for its code, the
// damaged copy is deleted (so the next start downloads it again), and the
// failure "Fatal error %s" is returned; so is one for an item that cannot be
// extracted, and the VFS failure of an addition. A stop between items (or
// inside one) returns Stopped and keeps the patch.
RarExtractResult extractRarPatch(const platform::GuardedFolder &game, const RarExtractRequest &request);

// The failure reason for a RAR result CODE.
FailureReason rarFailureReason(int code);
