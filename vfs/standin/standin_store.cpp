#include "vfs/standin/standin_store.h"

#include "platform/file.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace vfs_standin {

namespace {

const char kMagic[8] = {'P', 'L', 'V', 'F', 'S', 'I', 'X', '1'};
constexpr std::size_t kMaxName = 4096;
// The longest record a writer makes: an 'A' record with the longest name.
constexpr std::uint32_t kMaxPayload = 1 + 2 + 8 + 8 + 4 + kMaxName;
// Archive names leave room for the reclaim file's suffix in a file name.
constexpr std::size_t kMaxArchiveName = 240;
const char kReclaimSuffix[] = ".reclaim";
constexpr std::size_t kChunk = 1u << 16;
// Below this an archive's dead bytes are not worth a copy of its live ones.
constexpr std::uint64_t kReclaimFloor = 1u << 20;

std::string nativePath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string folderOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string upperAscii(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

bool isReclaimName(const std::string &name) {
  const std::size_t n = sizeof kReclaimSuffix - 1;
  return name.size() >= n && upperAscii(name.substr(name.size() - n)) == upperAscii(kReclaimSuffix);
}

std::string fileNameOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameArchiveName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

void putU16(std::string &s, std::uint16_t v) {
  for (int i = 0; i < 2; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
}
void putU32(std::string &s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
}
void putU64(std::string &s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint64_t getLe(const char *p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint32_t crcOf(const char *data, std::size_t size, std::uint32_t crc = 0) {
  return libdeflate_crc32(crc, data, size);
}

std::string framed(const std::string &payload) {
  std::string out;
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  putU32(out, crcOf(payload.data(), payload.size()));
  return out + payload;
}

std::string archiveRecord(const std::string &name) { return "V" + name; }

std::string addRecord(const StoredFile &f) {
  std::string p = "A";
  putU16(p, f.archive);
  putU64(p, f.offset);
  putU64(p, f.size);
  putU32(p, f.crc);
  return p + f.name;
}

bool writeAll(platform::File &file, const char *data, std::size_t size, std::uint64_t offset) {
  return file.writeAt(data, size, offset);
}

bool readAll(const platform::File &file, char *data, std::size_t size, std::uint64_t offset) {
  return file.readAt(data, size, offset) == static_cast<std::int64_t>(size);
}

#ifdef PELORA_VFS_STANDIN_TEST_HOOKS
// Test builds only: PELORA_VFS_STANDIN_PAUSE="STAGE:MARKER" makes a write
// stop at STAGE, create the file MARKER and wait to be killed, so that tests
// can interrupt it at a known point.
bool pauseWanted(const char *stage) {
  const char *hook = std::getenv("PELORA_VFS_STANDIN_PAUSE");
  const std::size_t len = std::strlen(stage);
  return hook && std::strncmp(hook, stage, len) == 0 && hook[len] == ':';
}
void pauseHere(const char *stage) {
  if (!pauseWanted(stage)) return;
  const char *marker = std::getenv("PELORA_VFS_STANDIN_PAUSE") + std::strlen(stage) + 1;
  platform::File::create(marker, false);
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}
#else
constexpr bool pauseWanted(const char *) { return false; }
void pauseHere(const char *) {}
#endif

bool syncFolder(const std::string &folder) { return platform::syncFolder(folder); }

} // namespace

struct Store::Files {
  std::unordered_map<std::string, StoredFile> byName;
};

bool isPlainFileName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string reclaimFileName(const std::string &archive) { return archive + kReclaimSuffix; }

namespace {

// The end of the whole record with a matching CRC that starts at POS, or 0.
std::size_t recordEndAt(const std::string &bytes, std::size_t pos) {
  if (bytes.size() - pos < 8) return 0;
  const std::uint32_t len = static_cast<std::uint32_t>(getLe(&bytes[pos], 4));
  if (len == 0 || len > kMaxPayload || len > bytes.size() - pos - 8) return 0;
  if (crcOf(&bytes[pos + 8], len) != static_cast<std::uint32_t>(getLe(&bytes[pos + 4], 4))) return 0;
  return pos + 8 + len;
}

// Whole records run from POS to the end of BYTES (or to zeros up to it).
bool recordsRunToTheEnd(const std::string &bytes, std::size_t pos) {
  for (;;) {
    const std::size_t end = recordEndAt(bytes, pos);
    if (end == 0) return false;
    if (end == bytes.size() ||
        std::all_of(bytes.begin() + static_cast<long>(end), bytes.end(), [](char c) { return c == 0; }))
      return true;
    pos = end;
  }
}

} // namespace

bool readIndex(const std::string &bytes, IndexContents &out, std::string *why) {
  out = IndexContents{};
  std::size_t pos = sizeof kMagic;
  std::size_t record = 0;
  auto damaged = [&](const char *what) {
    if (why) *why = "damaged at byte " + std::to_string(pos) + " (record " + std::to_string(record + 1) + "): " + what;
    return false;
  };
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    if (why) *why = "not a VFS index";
    return false;
  }
  std::unordered_map<std::string, StoredFile> byName;
  std::unordered_set<std::string> archiveKeys;
  while (pos < bytes.size()) {
    const std::size_t left = bytes.size() - pos;
    // Zeros to the end are what a system crash leaves of writes never made.
    if (std::all_of(bytes.begin() + static_cast<long>(pos), bytes.end(), [](char c) { return c == 0; })) {
      out.tornTail = true;
      break;
    }
    bool torn = left < 8;
    std::uint32_t len = 0;
    if (!torn) {
      len = static_cast<std::uint32_t>(getLe(&bytes[pos], 4));
      if (len == 0 || len > kMaxPayload) return damaged("impossible record length");
      if (len > left - 8) {
        torn = true;
      } else if (crcOf(&bytes[pos + 8], len) != static_cast<std::uint32_t>(getLe(&bytes[pos + 4], 4))) {
        if (len != left - 8) return damaged("checksum mismatch");
        torn = true; // the last record, not all of it written
      }
    }
    if (torn) {
      // A write cut short leaves one incomplete record and nothing after
      // it; whole records from somewhere inside it to the end mean it is a
      // damaged record before others instead. (A name may hold bytes that
      // look like a record, but hardly a run of them ending where a write
      // was cut.)
      for (std::size_t q = pos + 1; q < bytes.size(); ++q)
        if (recordsRunToTheEnd(bytes, q)) return damaged("a record cut short before other records");
      out.tornTail = true;
      break;
    }
    const char *p = &bytes[pos + 8];
    if (p[0] == 'V') {
      const std::string name(p + 1, len - 1);
      if (!isPlainFileName(name) || name.size() > kMaxArchiveName || out.archives.size() >= 0xFFFF)
        return damaged("bad archive name");
      // Two numbers for one file would let one archive's writes cut the
      // other's; so would an archive that is another's reclaim file.
      if (!archiveKeys.insert(upperAscii(name)).second) return damaged("archive named twice");
      if (isReclaimName(name)) return damaged("bad archive name");
      out.archives.push_back(name);
    } else if (p[0] == 'A' && len > 1 + 2 + 8 + 8 + 4) {
      StoredFile f;
      f.archive = static_cast<std::uint16_t>(getLe(p + 1, 2));
      f.offset = getLe(p + 3, 8);
      f.size = getLe(p + 11, 8);
      f.crc = static_cast<std::uint32_t>(getLe(p + 19, 4));
      f.name.assign(p + 23, len - 23);
      if (f.archive >= out.archives.size() || f.offset + f.size < f.offset) return damaged("bad file record");
      byName[f.name] = f;
    } else if (p[0] == 'R' && len > 1) {
      byName.erase(std::string(p + 1, len - 1));
    } else if (p[0] == 'M' && len > 3) {
      const std::uint16_t archive = static_cast<std::uint16_t>(getLe(p + 1, 2));
      const std::string file(p + 3, len - 3);
      if (archive >= out.archives.size() || file != reclaimFileName(out.archives[archive]))
        return damaged("bad reclaim record");
      out.moves.emplace_back(archive, file);
    } else {
      return damaged("unknown record");
    }
    ++record;
    pos += 8 + len;
  }
  out.end = pos;
  out.records = record;
  if (out.archives.empty()) {
    if (why) *why = "names no archive";
    return false;
  }
  out.files.reserve(byName.size());
  for (auto &kv : byName)
    out.files.push_back(std::move(kv.second));
  return true;
}

std::unique_ptr<Store> Store::open(const std::string &indexPathIn, bool writable, std::string *error) {
  auto fail = [&](const std::string &why) -> std::unique_ptr<Store> {
    if (error) *error = why;
    return nullptr;
  };
  std::unique_ptr<Store> store(new Store);
  store->files_ = std::make_unique<Files>();
  store->indexPath_ = nativePath(indexPathIn);
  store->folder_ = folderOf(store->indexPath_);
  store->writable_ = writable;
  store->index_ =
      writable ? platform::File::openForUpdate(store->indexPath_) : platform::File::openForReading(store->indexPath_);
  if (!store->index_.valid()) return fail("cannot open " + store->indexPath_ + ": " + std::strerror(errno));
  // One writer at a time: two would append over each other's records.
  if (writable && !store->index_.tryLock()) return fail(store->indexPath_ + " is in use by another program");

  const std::optional<std::uint64_t> indexSize = store->index_.size();
  if (!indexSize) return fail("cannot read " + store->indexPath_);
  std::string text(static_cast<std::size_t>(*indexSize), '\0');
  if (!readAll(store->index_, &text[0], text.size(), 0)) return fail("cannot read " + store->indexPath_);
  IndexContents contents;
  std::string why;
  if (!readIndex(text, contents, &why)) return fail(store->indexPath_ + " is " + why + "; it is left as it is");
  text = std::string();
  const std::string indexName = fileNameOf(store->indexPath_);
  for (const std::string &name : contents.archives)
    if (name == indexName || name == indexName + ".tmp")
      return fail(store->indexPath_ + " names itself as an archive; it is left as it is");
  store->indexEnd_ = contents.end;
  store->tornTail_ = contents.tornTail;
  store->journalRecords_ = contents.records;
  store->archiveNames_ = std::move(contents.archives);
  store->moves_ = std::move(contents.moves);
  store->liveBytes_.assign(store->archiveNames_.size(), 0);
  store->reclaimAfter_.assign(store->archiveNames_.size(), 0);
  auto &byName = store->files_->byName;
  byName.reserve(contents.files.size());
  for (StoredFile &f : contents.files) {
    store->liveBytes_[f.archive] += f.size;
    byName.emplace(f.name, std::move(f));
  }

  for (std::size_t a = 0; a < store->archiveNames_.size(); ++a) {
    const std::string path = store->folder_ + "/" + store->archiveNames_[a];
    const std::string reclaimPath = store->folder_ + "/" + reclaimFileName(store->archiveNames_[a]);
    const bool moving =
        std::any_of(store->moves_.begin(), store->moves_.end(), [&](const auto &m) { return m.first == a; });
    const auto openArchive = [writable](const std::string &at) {
      return writable ? platform::File::openForUpdate(at) : platform::File::openForReading(at);
    };
    platform::File file;
    if (moving)
      file = openArchive(reclaimPath); // a committed reclaim: its file holds the bytes until renamed
    else if (writable)
      platform::deletePath(reclaimPath); // a reclaim that never committed
    if (!file.valid()) file = openArchive(path);
    if (!file.valid()) return fail("cannot open " + path + ": " + std::strerror(errno));
    const std::optional<std::uint64_t> archiveSize = file.size();
    if (!archiveSize) return fail("cannot read " + path);
    store->archives_.push_back(std::move(file));
    store->archiveEnds_.push_back(*archiveSize);
  }
  // A file whose bytes lie beyond its archive's end is an addition whose
  // record reached the disk before its bytes did (a power cut): left out, and
  // on a writable open removed by a record, so that bytes appended later at
  // that place are never taken for it.
  std::vector<std::string> lost;
  std::vector<std::uint64_t> usedEnds(store->archiveNames_.size(), 0);
  for (const auto &kv : byName) {
    const StoredFile &f = kv.second;
    if (f.offset + f.size > store->archiveEnds_[f.archive])
      lost.push_back(kv.first);
    else
      usedEnds[f.archive] = std::max(usedEnds[f.archive], f.offset + f.size);
  }
  for (const std::string &name : lost)
    store->forget(name);
  if (writable)
    for (const std::string &name : lost)
      if (!store->appendRecord("R" + name)) return fail("cannot write " + store->indexPath_);
  if (writable) {
    // A reclaim the last writer committed but did not finish; no new one
    // before its 'M' record is gone.
    store->finishMoves();
    for (std::size_t a = 0; a < store->archiveNames_.size(); ++a) {
      // Bytes past every file are additions that never committed.
      if (store->archiveEnds_[a] > usedEnds[a] && store->archives_[a].truncate(usedEnds[a])) {
        store->archiveEnds_[a] = usedEnds[a];
        store->dirty_ = true;
      }
      store->reclaimIfMostlyDead(a);
    }
  }
  return store;
}

bool Store::create(const std::string &indexPathIn, const std::vector<std::string> &archiveNames, std::string *error) {
  const std::string indexPath = nativePath(indexPathIn);
  auto fail = [&](const std::string &why, std::size_t createdArchives) {
    if (error) *error = why;
    for (std::size_t i = 0; i < createdArchives; ++i)
      platform::deletePath(folderOf(indexPath) + "/" + archiveNames[i]);
    return false;
  };
  if (archiveNames.empty() || archiveNames.size() >= 0xFFFF) return fail("an index names one or more archives", 0);
  for (std::size_t i = 0; i < archiveNames.size(); ++i) {
    if (!isPlainFileName(archiveNames[i]))
      return fail("the archive name must be a plain file name: " + archiveNames[i], 0);
    if (isReclaimName(archiveNames[i]) || archiveNames[i] == fileNameOf(indexPath) ||
        archiveNames[i] == fileNameOf(indexPath) + ".tmp")
      return fail("the archive name is one the index needs for itself: " + archiveNames[i], 0);
    if (archiveNames[i].size() > kMaxArchiveName)
      return fail("the archive name is longer than " + std::to_string(kMaxArchiveName) + " bytes: " + archiveNames[i],
                  0);
    for (std::size_t j = 0; j < i; ++j)
      if (sameArchiveName(archiveNames[i], archiveNames[j])) return fail("archive named twice: " + archiveNames[i], 0);
  }
  std::string content(kMagic, sizeof kMagic);
  for (std::size_t i = 0; i < archiveNames.size(); ++i) {
    const std::string archivePath = folderOf(indexPath) + "/" + archiveNames[i];
    platform::File archiveFile = platform::File::create(archivePath, true);
    if (!archiveFile.valid()) return fail("cannot create " + archivePath + ": " + std::strerror(errno), i);
    archiveFile.sync();
    content += framed(archiveRecord(archiveNames[i]));
  }
  // The index comes last: once it exists, everything it names is there.
  platform::File index = platform::File::create(indexPath, true);
  if (!index.valid()) return fail("cannot create " + indexPath + ": " + std::strerror(errno), archiveNames.size());
  const bool ok = writeAll(index, content.data(), content.size(), 0) && index.sync();
  const int writeError = errno;
  index.close();
  if (!ok) {
    platform::deletePath(indexPath);
    return fail("cannot write " + indexPath + ": " + std::strerror(writeError), archiveNames.size());
  }
  syncFolder(folderOf(indexPath));
  return true;
}

Store::~Store() {
  // Additions survive a killed process as they are; on a normal end they are
  // also made durable against a system crash, archives before the index.
  if (dirty_) syncAll();
}

bool Store::syncAll() {
  bool ok = true;
  for (platform::File &archive : archives_)
    ok = archive.sync() && ok;
  ok = index_.sync() && ok;
  dirty_ = !ok;
  return ok;
}

bool Store::appendRecord(const std::string &payload) {
  if (tornTail_) {
    if (!index_.truncate(indexEnd_)) return false;
    tornTail_ = false;
  }
  const std::string record = framed(payload);
  if (pauseWanted("index")) {
    // Half a record, then the pause, as a killed write would leave it.
    if (!writeAll(index_, record.data(), record.size() / 2, indexEnd_)) return false;
    pauseHere("index");
  }
  if (!writeAll(index_, record.data(), record.size(), indexEnd_)) {
    tornTail_ = true;
    return false;
  }
  indexEnd_ += record.size();
  ++journalRecords_;
  dirty_ = true;
  return true;
}

ErrorCode Store::add(const std::string &archiveName, const std::string &diskPath, const std::string &name) {
  if (!writable_) return kReadOnly;
  if (name.empty() || name.size() > kMaxName || name.find('\0') != std::string::npos) return kBadName;
  std::size_t archive = 0;
  while (archive < archiveNames_.size() && !sameArchiveName(archiveNames_[archive], archiveName))
    ++archive;
  if (archive == archiveNames_.size()) return kUnknownArchive;

  platform::File in = platform::File::openForReading(nativePath(diskPath));
  if (!in.valid()) return kCannotReadFile;
  StoredFile f;
  f.name = name;
  f.archive = static_cast<std::uint16_t>(archive);
  f.offset = archiveEnds_[archive];
  // The bytes go after everything the index may name; until the record is
  // written they are dead space that no name reaches.
  std::string &buffer = copyBuffer_;
  buffer.resize(kChunk);
  bool pausedOnce = false;
  for (;;) {
    const std::int64_t n = in.read(&buffer[0], buffer.size());
    if (n < 0) {
      archiveEnds_[archive] = f.offset + f.size;
      return kCannotReadFile;
    }
    if (n == 0) break;
    if (!writeAll(archives_[archive], buffer.data(), static_cast<std::size_t>(n), f.offset + f.size)) {
      archiveEnds_[archive] = f.offset + f.size;
      return kWriteFailed;
    }
    f.crc = crcOf(buffer.data(), static_cast<std::size_t>(n), f.crc);
    f.size += static_cast<std::uint64_t>(n);
    if (!pausedOnce) {
      pausedOnce = true;
      pauseHere("data");
    }
  }
  in.close();
  archiveEnds_[archive] = f.offset + f.size;
  if (!appendRecord(addRecord(f))) return kWriteFailed;
  forget(name);
  liveBytes_[archive] += f.size;
  files_->byName[name] = std::move(f);
  if (journalRecords_ > 2 * files_->byName.size() + 1024) compact();
  reclaimIfMostlyDead(archive);
  return kOk;
}

void Store::forget(const std::string &name) {
  const auto it = files_->byName.find(name);
  if (it == files_->byName.end()) return;
  liveBytes_[it->second.archive] -= it->second.size;
  files_->byName.erase(it);
}

bool Store::remove(const std::string &name) {
  if (!writable_ || !files_->byName.count(name)) return false;
  if (!appendRecord("R" + name)) return false;
  const std::size_t archive = files_->byName[name].archive;
  forget(name);
  if (journalRecords_ > 2 * files_->byName.size() + 1024) compact();
  reclaimIfMostlyDead(archive);
  return true;
}

bool Store::compact() {
  // The new index names only the data that is already in the archives.
  return syncAll() && writeIndex();
}

// Rewrites the index whole from what is held (with the 'M' records of
// MOVES_): a temporary file, fsync, rename.
bool Store::writeIndex() {
  std::string content(kMagic, sizeof kMagic);
  for (const std::string &name : archiveNames_)
    content += framed(archiveRecord(name));
  for (const StoredFile &f : list())
    content += framed(addRecord(f));
  for (const auto &move : moves_) {
    std::string p = "M";
    putU16(p, move.first);
    content += framed(p + move.second);
  }
  const std::string temp = indexPath_ + ".tmp";
  platform::File file = platform::File::create(temp, false);
  if (!file.valid()) return false;
  // Locked before it takes the index's name, so no other writer slips in.
  if (!file.tryLock() || !writeAll(file, content.data(), content.size(), 0) || !file.sync() ||
      !platform::renamePath(temp, indexPath_)) {
    file.close();
    platform::deletePath(temp);
    return false;
  }
  syncFolder(folder_);
  index_ = std::move(file);
  indexEnd_ = content.size();
  tornTail_ = false;
  journalRecords_ = archiveNames_.size() + files_->byName.size() + moves_.size();
  return true;
}

// Renames what committed reclaims left over their archives, then rewrites
// the index without their 'M' records.
bool Store::finishMoves() {
  if (moves_.empty()) return true;
  for (const auto &move : moves_) {
    const std::string from = folder_ + "/" + move.second, to = folder_ + "/" + archiveNames_[move.first];
    if (!platform::renamePath(from, to) && errno != ENOENT) return false;
  }
  syncFolder(folder_);
  pauseHere("reclaim-renamed");
  const auto moves = moves_;
  moves_.clear();
  if (writeIndex()) return true;
  moves_ = moves;
  return false;
}

void Store::reclaimIfMostlyDead(std::size_t archive) {
  const std::uint64_t dead = deadBytes(archive), live = liveBytes_[archive];
  if (dead < kReclaimFloor || dead <= live || dead < reclaimAfter_[archive]) return;
  // A failed reclaim (a full disk) is tried again once as many dead bytes
  // again have piled up, not at every change.
  if (!reclaim(archive)) reclaimAfter_[archive] = dead + std::max(live, kReclaimFloor);
}

// Copies the live files of ARCHIVE into its reclaim file, commits that with
// an index naming the new places and an 'M' record, renames the file over the
// archive, and rewrites the index without the 'M' record. A kill before the
// commit leaves the old state (and a reclaim file the next writer deletes);
// after it, the next open finishes the rename.
bool Store::reclaim(std::size_t archive) {
  if (!finishMoves() || !syncAll()) return false;
  const std::string file = reclaimFileName(archiveNames_[archive]);
  const std::string path = folder_ + "/" + file;
  platform::deletePath(path);
  platform::File reclaimed = platform::File::create(path, true);
  if (!reclaimed.valid()) return false;
  std::vector<StoredFile *> files;
  for (auto &kv : files_->byName)
    if (kv.second.archive == archive) files.push_back(&kv.second);
  std::sort(files.begin(), files.end(), [](const StoredFile *a, const StoredFile *b) { return a->offset < b->offset; });
  std::vector<std::uint64_t> newOffsets;
  newOffsets.reserve(files.size());
  std::uint64_t end = 0;
  bool ok = true;
  std::string &buffer = copyBuffer_;
  buffer.resize(kChunk);
  for (const StoredFile *f : files) {
    newOffsets.push_back(end);
    for (std::uint64_t done = 0; ok && done < f->size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, f->size - done));
      ok = readAll(archives_[archive], &buffer[0], n, f->offset + done) && writeAll(reclaimed, buffer.data(), n, end);
      done += n;
      end += n;
    }
    if (!ok) break;
    pauseHere("reclaim-data");
  }
  if (!ok || !reclaimed.sync()) {
    reclaimed.close();
    platform::deletePath(path);
    return false;
  }
  std::vector<std::uint64_t> oldOffsets;
  oldOffsets.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    oldOffsets.push_back(files[i]->offset);
    files[i]->offset = newOffsets[i];
  }
  moves_.emplace_back(static_cast<std::uint16_t>(archive), file);
  if (!writeIndex()) {
    moves_.clear();
    for (std::size_t i = 0; i < files.size(); ++i)
      files[i]->offset = oldOffsets[i];
    reclaimed.close();
    platform::deletePath(path);
    return false;
  }
  // Committed: the reclaim file holds the archive's bytes.
  archives_[archive] = std::move(reclaimed);
  archiveEnds_[archive] = end;
  pauseHere("reclaim-committed");
  finishMoves();
  return true;
}

bool Store::contains(const std::string &name) const { return files_->byName.count(name) != 0; }

std::vector<StoredFile> Store::list() const {
  std::vector<StoredFile> out;
  out.reserve(files_->byName.size());
  for (const auto &kv : files_->byName)
    out.push_back(kv.second);
  std::sort(out.begin(), out.end(), [](const StoredFile &a, const StoredFile &b) { return a.name < b.name; });
  return out;
}

bool Store::read(const std::string &name, std::string &out, std::string *error) const {
  const auto it = files_->byName.find(name);
  if (it == files_->byName.end()) {
    if (error) *error = name + " is not in the archive";
    return false;
  }
  const StoredFile &f = it->second;
  out.assign(static_cast<std::size_t>(f.size), '\0');
  if ((f.size && !readAll(archives_[f.archive], &out[0], out.size(), f.offset)) ||
      crcOf(out.data(), out.size()) != f.crc) {
    if (error) *error = "the data of " + name + " is damaged";
    return false;
  }
  return true;
}

} // namespace vfs_standin
