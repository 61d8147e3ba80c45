#pragma once
// What happens to the items of a RAR patch between being unpacked and their
// last step, while the CRC check of the stored items (patch/rar_stored_crc.h)
// runs on a second thread beside the extraction:
//
// - game-folder mode: the unpacked files are held, as temporary files in
//   "patcher\tmp" given up by their objects (no descriptor each), with the
//   folders and refusals as notes, until the check has found the patch good;
//   then they are put in place in archive order. At most 65,536 items or
//   256 MiB are held; past that the extraction waits for the check.
// - VFS and workspace mode: the items are unpacked below "patcher\" at once,
//   and wait there until the check has ended; then they are handed on (added
//   to the VFS archive, or told to the workspace hook) in archive order. At
//   most 4,096 items or about 64 MiB wait. A damaged patch hands on nothing
//   and its copies are deleted.
//
// Names are compared by one key, localNameKey (patch/local_names.h): case,
// separators, "." and ".." folded, as the game and the guarded folder see
// them. In VFS mode an item at the place of a waiting copy, above or below
// it, ends the wait first, so each item is handed on with its own bytes; a
// hard link whose source was handed on already is copied from the patch
// again; the folder of an added file is removed once it is left empty; and
// the VFS library is handed each copy's path as spelled on disk.
//
// VFS additions overlap the extraction: up to the request's vfsAddsInFlight
// are started and not yet answered, in archive order. A copy stays at its
// place until its addition was answered, and is only then taken as the file
// the next item is written over. An item at the place of a copy in flight,
// above or below it, and any item that is not a file waits for the answers
// first; so do the end of the patch, a stop and a failure. The look at an
// added file's folder comes in archive order among the answers.
#include "app/failure.h"
#include "patch/rar_extract.h"
#include "patch/rar_item_writer.h"
#include "patch/rar_reader.h"
#include "platform/guarded_folder.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class StoredCrcCheck;

class RarHandOff {
public:
  // CLOSEARCHIVE releases the patch's reader and descriptor (the check has
  // stopped reading it by then); FATAL shows the message for a RAR result
  // code, deletes a damaged copy when told, and gives the failure that ends
  // the run.
  //
  // Every step that can fail returns that failure (or, for an item, Failed
  // with the failure kept for takeFailure); the caller hands it up at once
  // and does nothing more with the patch.
  using CloseArchive = std::function<void()>;
  using Fatal = std::function<Failure(int code, const std::string &detail, bool deleteCopy)>;

  // Starts the CRC check, which reads the open PATCH at offsets.
  RarHandOff(const RarExtractRequest &request, const platform::GuardedFolder &game, RarItemWriter &writer,
             const platform::File &patch, CloseArchive closeArchive, Fatal fatal);
  // Drops what was not put in place or handed on.
  ~RarHandOff();
  RarHandOff(const RarHandOff &) = delete;
  RarHandOff &operator=(const RarHandOff &) = delete;

  // Before each item is read: ends the waits whose time has come (the check
  // has ended, or a limit is reached).
  [[nodiscard]] MaybeFailure settle();
  // Before the item ENTRY is looked at: an item that meets a waiting copy
  // ends the wait; the item is noted in archive order.
  [[nodiscard]] MaybeFailure begin(const RarEntry &entry);
  // Unpacks ENTRY (READER's current item) and takes it on: held, waiting,
  // or put in place and handed on. Refused, RefusedLink, RefusedCopy, Stopped and Failed
  // are left to the caller (refuse, stopped, fail); Failed with a failure of
  // the hand-off's own (takeFailure) ends the patch with that one.
  ItemResult unpack(const RarEntry &entry, RarReader &reader);
  // The hand-off's own failure behind the last Failed, once.
  MaybeFailure takeFailure() { return std::exchange(failure_, std::nullopt); }
  // The item NAME is not unpacked, for WHY; shown in archive order.
  void refuse(const std::string &name, const char *why);
  // After the last item: every wait ends.
  [[nodiscard]] MaybeFailure finish();
  // True when a stop came while waiting items were being handed on: the
  // rest were dropped, and the caller ends as stopped.
  bool stoppedEarly() const { return stoppedEarly_; }
  // A stop: what waits is dropped; the patch stays.
  RarExtractResult stopped();
  // The failure for CODE, its message shown; nothing held or waiting is put
  // in place or handed on.
  [[nodiscard]] Failure fail(int code, const std::string &detail, bool deleteCopy);
  // Drops everything held or waiting and stops the check (before a failure
  // made elsewhere); an addition that failed meanwhile is returned.
  [[nodiscard]] MaybeFailure dropAll();

private:
  struct Held {
    std::string name;
    bool folder = false;
    std::string tempPath; // a file: its complete temporary file, given up by its object
    std::string report;   // a refusal to show instead of an item
  };
  struct Waiting {
    std::string name;
    bool folder = false;  // a folder entry
    bool file = false;    // left on disk as a file
    bool handled = false; // unpacked (not refused)
    std::string diskPath; // a file: where its copy is, as spelled on disk
  };
  // The latest file unpacked at a place (VFS mode): which item's bytes it
  // has, and whether its copy is still on disk.
  struct Latest {
    std::int64_t dataItem = -1; // -1: not an item of this patch
    bool onDisk = true;
  };

  bool vfs() const { return request_.mode == RarMode::Vfs; }
  std::string refusedText(const std::string &name, const char *why) const;
  MaybeFailure checkGood();
  MaybeFailure putHeldInPlace();
  MaybeFailure releaseWaiting();
  bool meetsWaiting(const std::vector<std::string> &places) const;
  void dropCopies(const std::vector<Waiting> &items, std::size_t from);
  ItemResult folder(const RarEntry &entry);
  ItemResult file(const RarEntry &entry, RarReader &reader);
  ItemResult hardLink(const RarEntry &entry);
  ItemResult take(const RarEntry &entry, platform::TempFile &temp, std::int64_t dataItem);
  ItemResult failedWith(MaybeFailure failure);
  MaybeFailure taken(const RarEntry &entry, const std::string &diskPath);
  MaybeFailure handOn(const std::string &name, bool file, const std::string &diskPath,
                      const std::function<void()> &beforeFatal);
  MaybeFailure startAdd(const std::string &name, const RarItem &item, const std::function<void()> &beforeFatal);
  bool takeAnswer();
  MaybeFailure answerOldest(const std::function<void()> &beforeFatal);
  MaybeFailure answerAll(const std::function<void()> &beforeFatal = [] {});
  void forgetAdds();
  bool meetsInFlight(const std::vector<std::string> &places) const;
  void flightPlaces(const std::string &name, int change);
  MaybeFailure leaveAfterAnswers(
      const std::string &name, bool folder, bool file, const std::function<void()> &beforeFatal = [] {});
  void leaveAddedFolder(const std::string &name, bool folder);
  void removeAddedFolderIfEmpty();

  const RarExtractRequest &request_;
  const platform::GuardedFolder &game_;
  RarItemWriter &writer_;
  CloseArchive closeArchive_;
  Fatal fatal_;
  std::unique_ptr<StoredCrcCheck> check_;
  MaybeFailure failure_; // behind the last Failed of unpack

  bool holding_ = false; // game-folder mode, until the check has ended
  std::vector<Held> held_;
  std::uint64_t heldBytes_ = 0;

  bool waiting_ = false; // VFS and workspace mode, until the check has ended
  bool stoppedEarly_ = false;
  std::vector<Waiting> waitingItems_;
  std::uint64_t waitingBytes_ = 0;
  // VFS mode: the places (name keys) waiting copies took, and the folders
  // above them.
  std::unordered_set<std::string> waitingPlaces_, waitingFolders_;
  std::vector<std::string> places_; // of the item being taken on
  std::unordered_map<std::string, Latest> latest_;
  // The name keys of the files this patch has unpacked so far: the only
  // sources a hard link may copy.
  std::unordered_set<std::string> filesOfPatch_;

  // VFS mode: the additions started and not answered, in archive order,
  // with the folder looks due between them; the places (name keys) of their
  // copies and the folders above them, counted.
  struct InFlight {
    bool look = false;    // a look at the added file's folder (leaveAddedFolder), not an addition
    bool folder = false;  // look: the item is a folder entry
    std::string name;     // the item's name in the archive
    std::string diskPath; // an addition: where its copy is
  };
  std::deque<InFlight> inFlight_;
  std::size_t addsInFlight_ = 0;
  std::unordered_map<std::string, int> flightPlaces_, flightFolders_;
  std::deque<bool> addedAtOnce_; // the answers of addToVfs, when additions are not started

  // VFS mode: the folder of the last file added (its key, and its path as on
  // disk), removed when it is left empty.
  std::string addedFolderKey_, addedFolderPath_;
};
