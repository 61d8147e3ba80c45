#pragma once
// The one reader of RAR patches (RAR 4 and RAR 5, through libarchive), for
// every place that reads one: the extraction, the look at item names before
// a run applies its patches (patch/rar_item_check.h) and pelora-patchlist's
// check of a patch folder. It owns what they must agree on:
//
// - the formats (RAR 4 and RAR 5, nothing else) and the passphrase;
// - item names as UTF-8 (platform::archiveEntryName within a
//   platform::ArchiveNameScope, which the reader holds while it lives:
//   on POSIX systems a UTF-8 locale for the calling thread only);
// - the item's name as one string: where libarchive gives it, with the
//   trailing '/' of a folder dropped. Names are taken from libarchive in one
//   place (rar_reader.cpp), names of hard-link sources included.
//
// A reader is used on the thread that made it.
#include "platform/archive_file.h"
#include "platform/file.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct archive;

enum class RarEntryType { File, Folder, Link, HardLink, Other };

struct RarEntry {
  std::string name;      // as stored ('/' between folders as libarchive gives it), no trailing '/'
  std::size_t index = 0; // the item's place in the archive, 0 for the first
  RarEntryType type = RarEntryType::Other;
  std::string linkSource; // HardLink: the name of the earlier item it is a copy of
  bool encrypted = false; // the item's data is encrypted
  std::int64_t size = -1; // -1: not known
  unsigned permissions = 0644;
  bool hasModified = false;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;

  // What an unpacked item leaves on disk as a file (a link is refused, but
  // counts: its place is taken). Devices and pipes are passed over.
  bool leavesFile() const {
    return type == RarEntryType::File || type == RarEntryType::Link || type == RarEntryType::HardLink;
  }
};

// NAME with '\' between folders, as the game and the VFS library spell names.
std::string windowsItemName(std::string name);

class RarReader {
public:
  enum class Opened { Ok, NoMemory, NotRar };
  enum class Next { Item, End, Damaged };
  enum class Block { Data, End, Damaged };

  // Reads the archive in FILE (left open; the caller closes it after the
  // reader) at offsets, BLOCKSIZE bytes at a time. PASSWORD empty: none is
  // given to libarchive (which cannot decrypt RAR anyway).
  RarReader(const platform::File &file, const std::string &password, std::size_t blockSize);
  ~RarReader();
  RarReader(const RarReader &) = delete;
  RarReader &operator=(const RarReader &) = delete;

  Opened opened() const { return opened_; }

  // The next item's header. Damaged: the header cannot be read, or the item
  // has no name.
  Next next(RarEntry &entry);
  // The next piece of the current item's data, at OFFSET in the item.
  Block readBlock(const void *&data, std::size_t &size, std::int64_t &offset);
  // Passes over the rest of the current item's data; false when damaged.
  bool skipData();

  // libarchive's words for the last fault ("" when it has none).
  std::string errorText() const;

private:
  platform::ArchiveNameScope utf8_;
  archive *a_ = nullptr;
  Opened opened_ = Opened::NotRar;
  std::size_t index_ = 0;
};
