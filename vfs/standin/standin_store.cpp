#include "vfs/standin/standin_store.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace vfs_standin {

namespace {

const char kMagic[8] = {'P', 'L', 'V', 'F', 'S', 'I', 'X', '1'};
constexpr std::uint32_t kMaxPayload = 1u << 20;
constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kChunk = 1u << 16;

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
  return static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(size)));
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

bool writeAll(int fd, const char *data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool readAll(int fd, char *data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Test hook: PELORA_VFS_STANDIN_PAUSE="STAGE:MARKER" makes an addition stop
// half-way through STAGE ("data" or "index"), create the file MARKER and wait
// to be killed, so that tests can interrupt an addition at a known point.
void pauseHere(const char *stage) {
  const char *hook = std::getenv("PELORA_VFS_STANDIN_PAUSE");
  if (!hook) return;
  const std::size_t len = std::strlen(stage);
  if (std::strncmp(hook, stage, len) != 0 || hook[len] != ':') return;
  const int fd = ::open(hook + len + 1, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  for (;;)
    ::pause();
}

bool syncFolder(const std::string &folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

} // namespace

struct Store::Files {
  std::unordered_map<std::string, StoredFile> byName;
};

bool isPlainFileName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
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
  store->indexFd_ = ::open(store->indexPath_.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (store->indexFd_ < 0) return fail("cannot open " + store->indexPath_ + ": " + std::strerror(errno));
  // One writer at a time: two would append over each other's records.
  if (writable && ::flock(store->indexFd_, LOCK_EX | LOCK_NB) != 0)
    return fail(store->indexPath_ + " is in use by another program");

  struct stat st {};
  if (::fstat(store->indexFd_, &st) != 0) return fail("cannot read " + store->indexPath_);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (!readAll(store->indexFd_, &text[0], text.size(), 0)) return fail("cannot read " + store->indexPath_);
  if (text.size() < sizeof kMagic || std::memcmp(text.data(), kMagic, sizeof kMagic) != 0)
    return fail(store->indexPath_ + " is not a VFS index");

  std::size_t pos = sizeof kMagic;
  auto &byName = store->files_->byName;
  while (pos < text.size()) {
    const std::size_t left = text.size() - pos;
    // A record cut short, or a tail of zeros, is an addition that never
    // completed: the state before it stands.
    if (left < 8 || std::all_of(text.begin() + static_cast<long>(pos), text.end(), [](char c) { return c == 0; })) {
      store->tornTail_ = true;
      break;
    }
    const std::uint32_t len = static_cast<std::uint32_t>(getLe(&text[pos], 4));
    const std::uint32_t crc = static_cast<std::uint32_t>(getLe(&text[pos + 4], 4));
    if (len > kMaxPayload || len == 0) return fail(store->indexPath_ + " is damaged");
    if (len > left - 8) {
      store->tornTail_ = true;
      break;
    }
    const char *p = &text[pos + 8];
    if (crcOf(p, len) != crc) {
      if (len == left - 8) {
        store->tornTail_ = true;
        break;
      }
      return fail(store->indexPath_ + " is damaged");
    }
    if (p[0] == 'V') {
      const std::string name(p + 1, len - 1);
      if (!isPlainFileName(name) || store->archiveNames_.size() >= 0xFFFF)
        return fail(store->indexPath_ + " is damaged");
      store->archiveNames_.push_back(name);
    } else if (p[0] == 'A' && len > 1 + 2 + 8 + 8 + 4) {
      StoredFile f;
      f.archive = static_cast<std::uint16_t>(getLe(p + 1, 2));
      f.offset = getLe(p + 3, 8);
      f.size = getLe(p + 11, 8);
      f.crc = static_cast<std::uint32_t>(getLe(p + 19, 4));
      f.name.assign(p + 23, len - 23);
      if (f.archive >= store->archiveNames_.size() || f.offset + f.size < f.offset)
        return fail(store->indexPath_ + " is damaged");
      byName[f.name] = f;
    } else if (p[0] == 'R' && len > 1) {
      byName.erase(std::string(p + 1, len - 1));
    } else {
      return fail(store->indexPath_ + " is damaged");
    }
    ++store->journalRecords_;
    pos += 8 + len;
  }
  store->indexEnd_ = pos;
  if (store->archiveNames_.empty()) return fail(store->indexPath_ + " names no archive");

  for (const std::string &name : store->archiveNames_) {
    const std::string path = store->folder_ + "/" + name;
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
    store->archiveFds_.push_back(fd);
    struct stat ast {};
    if (::fstat(fd, &ast) != 0) return fail("cannot read " + path);
    store->archiveEnds_.push_back(static_cast<std::uint64_t>(ast.st_size));
  }
  for (const auto &kv : byName) {
    const StoredFile &f = kv.second;
    if (f.offset + f.size > store->archiveEnds_[f.archive])
      return fail(store->indexPath_ + " names data beyond the end of " + store->archiveNames_[f.archive]);
  }
  return store;
}

bool Store::create(const std::string &indexPathIn, const std::vector<std::string> &archiveNames, std::string *error) {
  const std::string indexPath = nativePath(indexPathIn);
  auto fail = [&](const std::string &why, std::size_t createdArchives) {
    if (error) *error = why;
    for (std::size_t i = 0; i < createdArchives; ++i)
      ::unlink((folderOf(indexPath) + "/" + archiveNames[i]).c_str());
    return false;
  };
  if (archiveNames.empty() || archiveNames.size() >= 0xFFFF) return fail("an index names one or more archives", 0);
  for (std::size_t i = 0; i < archiveNames.size(); ++i) {
    if (!isPlainFileName(archiveNames[i]))
      return fail("the archive name must be a plain file name: " + archiveNames[i], 0);
    for (std::size_t j = 0; j < i; ++j)
      if (sameArchiveName(archiveNames[i], archiveNames[j])) return fail("archive named twice: " + archiveNames[i], 0);
  }
  std::string content(kMagic, sizeof kMagic);
  for (std::size_t i = 0; i < archiveNames.size(); ++i) {
    const std::string archivePath = folderOf(indexPath) + "/" + archiveNames[i];
    const int archiveFd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (archiveFd < 0) return fail("cannot create " + archivePath + ": " + std::strerror(errno), i);
    ::fsync(archiveFd);
    ::close(archiveFd);
    content += framed(archiveRecord(archiveNames[i]));
  }
  // The index comes last: once it exists, everything it names is there.
  const int fd = ::open(indexPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create " + indexPath + ": " + std::strerror(errno), archiveNames.size());
  const bool ok = writeAll(fd, content.data(), content.size(), 0) && ::fsync(fd) == 0;
  const int writeError = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(indexPath.c_str());
    return fail("cannot write " + indexPath + ": " + std::strerror(writeError), archiveNames.size());
  }
  syncFolder(folderOf(indexPath));
  return true;
}

Store::~Store() {
  // Additions survive a killed process as they are; on a normal end they are
  // also made durable against a system crash, archives before the index.
  if (dirty_) syncAll();
  for (int fd : archiveFds_)
    ::close(fd);
  if (indexFd_ >= 0) ::close(indexFd_);
}

bool Store::syncAll() {
  bool ok = true;
  for (int fd : archiveFds_)
    ok = ::fdatasync(fd) == 0 && ok;
  ok = ::fdatasync(indexFd_) == 0 && ok;
  dirty_ = !ok;
  return ok;
}

bool Store::appendRecord(const std::string &payload) {
  if (tornTail_) {
    if (::ftruncate(indexFd_, static_cast<off_t>(indexEnd_)) != 0) return false;
    tornTail_ = false;
  }
  const std::string record = framed(payload);
  std::size_t first = record.size();
  if (std::getenv("PELORA_VFS_STANDIN_PAUSE")) {
    // Half a record, then the pause, as a killed write would leave it.
    first = record.size() / 2;
    if (!writeAll(indexFd_, record.data(), first, indexEnd_)) return false;
    pauseHere("index");
  }
  if (!writeAll(indexFd_, record.data(), record.size(), indexEnd_)) {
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

  const int in = ::open(nativePath(diskPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return kCannotReadFile;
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
    const ssize_t n = ::read(in, &buffer[0], buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(in);
      archiveEnds_[archive] = f.offset + f.size;
      return kCannotReadFile;
    }
    if (n == 0) break;
    if (!writeAll(archiveFds_[archive], buffer.data(), static_cast<std::size_t>(n), f.offset + f.size)) {
      ::close(in);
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
  ::close(in);
  archiveEnds_[archive] = f.offset + f.size;
  if (!appendRecord(addRecord(f))) return kWriteFailed;
  files_->byName[name] = f;
  if (journalRecords_ > 2 * files_->byName.size() + 1024) compact();
  return kOk;
}

bool Store::remove(const std::string &name) {
  if (!writable_ || !files_->byName.count(name)) return false;
  if (!appendRecord("R" + name)) return false;
  files_->byName.erase(name);
  if (journalRecords_ > 2 * files_->byName.size() + 1024) compact();
  return true;
}

bool Store::compact() {
  // The new index names only the data that is already in the archives.
  if (!syncAll()) return false;
  std::string content(kMagic, sizeof kMagic);
  for (const std::string &name : archiveNames_)
    content += framed(archiveRecord(name));
  for (const StoredFile &f : list())
    content += framed(addRecord(f));
  const std::string temp = indexPath_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Locked before it takes the index's name, so no other writer slips in.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAll(fd, content.data(), content.size(), 0) || ::fsync(fd) != 0 ||
      ::rename(temp.c_str(), indexPath_.c_str()) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  syncFolder(folder_);
  ::close(indexFd_);
  indexFd_ = fd;
  indexEnd_ = content.size();
  tornTail_ = false;
  journalRecords_ = archiveNames_.size() + files_->byName.size();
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
  if ((f.size && !readAll(archiveFds_[f.archive], &out[0], out.size(), f.offset)) ||
      crcOf(out.data(), out.size()) != f.crc) {
    if (error) *error = "the data of " + name + " is damaged";
    return false;
  }
  return true;
}

} // namespace vfs_standin
