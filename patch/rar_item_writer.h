#pragma once
// Writes the items of a RAR patch below one folder of the game folder (the
// destination: "" for the game folder itself, "patcher\" for the workspace),
// only through the guarded folder: every file is unpacked into a temporary
// file in "patcher\tmp" and renamed into place when complete; no link is
// followed or made, and nothing lands outside the destination.
//
// The folders it made or found are remembered under their name key
// (localNameKey: case, separators, "." and ".." folded), with the spelling
// they have on disk, so that an item of a folder already made is not walked
// again and every path it gives back is spelled as on disk.
#include "patch/rar_reader.h"
#include "platform/guarded_folder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

// RefusedCopy: a hard link whose source is no earlier file of the same patch.
enum class ItemResult { Written, Refused, RefusedLink, RefusedCopy, Stopped, Failed };

struct ItemFailure {
  int code = 0; // a RarResultCode
  std::string detail;
};

class RarItemWriter {
public:
  // STOP (may be none) is looked at between the pieces of an item.
  // MODESANDTIMES: files get the item's permissions and time.
  RarItemWriter(const platform::GuardedFolder &game, std::string destination, const std::atomic<bool> *stop,
                bool modesAndTimes);
  ~RarItemWriter();
  RarItemWriter(const RarItemWriter &) = delete;
  RarItemWriter &operator=(const RarItemWriter &) = delete;

  // Why the last Failed result failed.
  ItemFailure failure;

  // The item NAME's path relative to the game folder, as spelled in the item.
  std::string target(const std::string &name) const { return destination_ + name; }

  // Makes the folder NAME (relative to the destination) and every folder
  // above it; a folder made once is not walked again.
  ItemResult makeFolders(const std::string &name);
  // The folder NAME was removed: it and every folder below it are made
  // again by a later item.
  void forgetFolder(const std::string &name);

  // Unpacks the data of READER's current item ENTRY into TEMP (a new
  // temporary file, or the spare one).
  ItemResult unpack(RarReader &reader, const RarEntry &entry, platform::TempFile &temp);
  // Copies the file SOURCE (relative to the destination) into TEMP.
  ItemResult copyFile(const std::string &source, platform::TempFile &temp);
  // Copies item number INDEX of the patch PATCHPATH (read again) into TEMP.
  ItemResult copyItem(const std::string &patchPath, const std::string &password, std::size_t index,
                      platform::TempFile &temp);

  // Puts TEMP in place of the item NAME (its folders must exist). DISKPATH,
  // when given, gets the path relative to the game folder as spelled on disk
  // ('\' between folders).
  ItemResult place(platform::TempFile &temp, const std::string &name, std::string *diskPath = nullptr);
  // A temporary file could not be given up (TempFile::release) for ERROR.
  ItemResult releaseFailed(int error);
  // Renames a temporary file given up earlier (TempFile::release) into place.
  ItemResult placeReleased(const std::string &tempPath, const std::string &name);

  // A copy handed on becomes the file the next item is written over, so that
  // a patch of many files does not make and free a file for each.
  void keepSpare(platform::TempFile spare);

private:
  ItemResult fail(int code, std::string detail);
  ItemResult failedPlace(const std::string &name);
  platform::TempFile newTemporary();
  std::string folderOnDisk(const std::string &name) const;

  const platform::GuardedFolder &game_;
  std::string destination_;
  const std::atomic<bool> *stop_;
  bool modesAndTimes_;
  platform::TempFile spare_;
  struct PatchAgain;
  std::unique_ptr<PatchAgain> again_; // the patch read again for hard links
  // Folders made or found: name key -> path relative to the game folder as
  // on disk ('\' between folders).
  std::unordered_map<std::string, std::string> madeFolders_;
};

// The folder part of NAME ("" when it has none).
std::string parentOfItem(const std::string &name);
