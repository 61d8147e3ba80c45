#pragma once
// The stand-in VFS's on-disk format: an index file naming one or more archive
// files, and those archives, which hold the files' bytes back to back.
//
// Index: the 8 bytes "PLVFSIX1", then records, each a 32-bit payload length,
// the payload's CRC-32 and the payload (integers little-endian):
//   'V' name                                   declares archive number N (the Nth 'V')
//   'A' u16 archive, u64 offset, u64 size, u32 data CRC-32, name    a file, replacing the name
//   'R' name                                   removes the name
//   'M' u16 archive, file name                 archive N's bytes are in FILE NAME until it
//                                              is renamed to the archive's name (a reclaim)
// Adding appends the bytes to the archive, then one 'A' record to the index:
// the record is the commit point, so a process killed in between leaves the
// old state and some dead bytes. Only an incomplete last record is taken for
// a write that never completed (ignored, and cut off at the next write);
// damage anywhere else refuses the index, and nothing is cut. A file whose
// bytes lie beyond its archive's end (its record reached the disk, its bytes
// did not: a power cut) is left out, and removed by a record when the index
// is opened for changes. When superseded
// records outnumber the live ones the index is rewritten whole (a temporary
// file, fsync, rename). When an archive's dead bytes outnumber its live ones
// its live files are copied into a new file, a rewritten index naming it
// with an 'M' record commits the change, the file is renamed over the archive
// and the index rewritten without the 'M' record; an open finishes what a
// killed process left. Archive and index paths are relative to the index's
// folder; names are compared byte by byte.
#include "platform/file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vfs_standin {

struct StoredFile {
  std::string name;
  std::uint16_t archive = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// What an index holds, read from its bytes alone.
struct IndexContents {
  std::vector<std::string> archives;
  std::vector<StoredFile> files; // live files, in no particular order
  // Reclaims committed but maybe not finished: archive number, file name.
  std::vector<std::pair<std::uint16_t, std::string>> moves;
  std::uint64_t end = 0;   // end of the last whole record
  bool tornTail = false;   // bytes after END: a last record cut short
  std::size_t records = 0; // whole records read
};

// Reads an index's bytes. False (WHY says where and what) for anything but a
// readable index with at most an incomplete last record.
bool readIndex(const std::string &bytes, IndexContents &out, std::string *why);

// Error codes (what _VGetError@0 reports in its low 16 bits).
enum ErrorCode : std::uint32_t {
  kOk = 0,
  kBadHandle = 1,
  kUnknownArchive = 2,
  kCannotReadFile = 3,
  kWriteFailed = 4,
  kReadOnly = 5,
  kBadName = 6,
};

class Store {
public:
  // Opens an existing index and its archives; none when a file is missing or
  // the index is damaged (ERROR says why). Opening for changes also finishes
  // an interrupted reclaim, cuts bytes no record names off the archives' ends
  // and reclaims an archive that is mostly dead bytes.
  static std::unique_ptr<Store> open(const std::string &indexPath, bool writable, std::string *error);
  // Creates a new index naming new, empty archives (at least one) beside it;
  // fails when any of them exists.
  static bool create(const std::string &indexPath, const std::vector<std::string> &archiveNames, std::string *error);
  // Opening for changes takes an exclusive lock on the index: a second writer
  // (another program, or another handle) is refused until the first closes.

  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Adds the file at DISKPATH (native or with backslashes) as NAME to the
  // archive ARCHIVENAME (compared without regard to ASCII case).
  ErrorCode add(const std::string &archiveName, const std::string &diskPath, const std::string &name);
  // True when NAME was there and is now gone.
  bool remove(const std::string &name);
  bool contains(const std::string &name) const;
  // Every file, in name order.
  std::vector<StoredFile> list() const;
  bool read(const std::string &name, std::string &out, std::string *error) const;
  const std::vector<std::string> &archives() const { return archiveNames_; }
  // Index records written since the last rewrite (for tests and benchmarks).
  std::size_t journalRecords() const { return journalRecords_; }
  // Bytes of archive N that no live file uses.
  std::uint64_t deadBytes(std::size_t archive) const {
    return archiveEnds_[archive] > liveBytes_[archive] ? archiveEnds_[archive] - liveBytes_[archive] : 0;
  }

private:
  Store() = default;
  bool appendRecord(const std::string &payload);
  bool compact();
  bool writeIndex();
  bool syncAll();
  bool finishMoves();
  void reclaimIfMostlyDead(std::size_t archive);
  bool reclaim(std::size_t archive);
  void forget(const std::string &name);

  std::string folder_;
  std::string indexPath_;
  bool writable_ = false;
  platform::File index_;
  std::uint64_t indexEnd_ = 0; // end of the last whole record
  bool tornTail_ = false;      // bytes after indexEnd_ to cut off
  std::vector<std::string> archiveNames_;
  std::vector<platform::File> archives_;
  std::vector<std::uint64_t> archiveEnds_;
  std::vector<std::uint64_t> liveBytes_;
  std::vector<std::uint64_t> reclaimAfter_; // dead bytes before the next try after a failed reclaim
  // 'M' records in the index on disk: until they are rewritten away, no new
  // reclaim may start (its file would be taken for a committed one).
  std::vector<std::pair<std::uint16_t, std::string>> moves_;
  struct Files;
  std::unique_ptr<Files> files_;
  std::size_t journalRecords_ = 0;
  bool dirty_ = false;
  std::string copyBuffer_; // kept between additions
};

// True for a usable archive name: a plain file name, no folder part.
bool isPlainFileName(const std::string &name);

// The file a reclaim of ARCHIVE writes before it is renamed over the archive.
std::string reclaimFileName(const std::string &archive);

} // namespace vfs_standin
