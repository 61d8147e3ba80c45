#include "grf/grf_repack.h"

#include "app/front_end.h"
#include "app/report.h"
#include "grf/grf_decode.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kHeaderSize = 46;
constexpr std::size_t kWriteChunk = 4096;   // the most one write call takes
constexpr std::size_t kReadChunk = 65536;   // loose files are read in these
constexpr std::size_t kFlushSize = 1 << 20; // bytes gathered per system write
constexpr std::size_t kMaxNameLength = 254;
constexpr std::size_t kTablePiece = 256 * 1024;   // table rows handed to the deflater at a time
constexpr std::uint64_t kMaxOutput = 0xFFFFFFFFu; // positions are stored in 32 bits

void putLe32(std::string &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The target file. Blocks are handed over in write calls of at most 4096
// bytes, gathered and passed to the system a megabyte at a time, so that the
// copy costs about what a plain file copy does.
class TargetFile {
public:
  explicit TargetFile(platform::File &file) : file_(file) { buffer_.reserve(kFlushSize); }

  std::uint64_t position() const { return position_; }

  // Writes a whole block, at most 4096 bytes per write call, advancing by what
  // each call reports written.
  bool writeBlock(const void *data, std::size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
      const std::size_t n = writeCall(p, length < kWriteChunk ? length : kWriteChunk);
      if (n == 0) return false;
      p += n;
      length -= n;
    }
    return true;
  }

  bool flush() {
    if (!file_.write(buffer_.data(), buffer_.size())) return false;
    buffer_.clear();
    return true;
  }

private:
  std::size_t writeCall(const char *data, std::size_t length) {
    if (buffer_.size() + length > kFlushSize && !flush()) return 0;
    buffer_.insert(buffer_.end(), data, data + length);
    position_ += length;
    return length;
  }

  platform::File &file_;
  std::vector<char> buffer_;
  std::uint64_t position_ = 0;
};

// Reads the stored bytes of source entries through a reused window per
// source file, so that a run of small entries costs one read per window and
// a copy each, and a large entry goes through a fixed piece buffer: memory
// stays bounded whatever the entries' sizes. Encoded entries are decoded
// piece by piece on their way to the target.
class SourceReader {
public:
  // Reads LENGTH stored bytes at POSITION of FILE (of FILE_SIZE bytes)
  // and hands them, decoded by DECODER, to OUT. False with errno set, or with
  // SHORT set when the file ends before the entry does.
  bool copy(const platform::File &file, std::uint64_t fileSize, std::uint64_t position, std::uint32_t length,
            GrfStreamDecoder &decoder, TargetFile &out, bool &shortFile, bool &writeFailed) {
    shortFile = writeFailed = false;
    if (position > fileSize || length > fileSize - position) {
      shortFile = true;
      return false;
    }
    if (length > kWindowSize) {
      // A large entry: piece by piece, each piece a multiple of 8 bytes for the decoder.
      piece_.resize(kPieceSize);
      while (length > 0) {
        const std::size_t n = length < kPieceSize ? length : kPieceSize;
        if (!readAt(file, piece_.data(), n, position, shortFile)) return false;
        decoder.decode(piece_.data(), n);
        if (!out.writeBlock(piece_.data(), n)) return writeFailed = true, false;
        position += n;
        length -= static_cast<std::uint32_t>(n);
      }
      return true;
    }
    Window &w = windowFor(&file);
    if (position < w.start || position + length > w.start + w.bytes.size()) {
      // Fill the window from this entry on: the entries after it usually follow.
      const std::uint64_t want = std::min<std::uint64_t>(kWindowSize, fileSize - position);
      w.bytes.resize(static_cast<std::size_t>(want));
      w.start = position;
      if (!readAt(file, w.bytes.data(), w.bytes.size(), position, shortFile)) {
        w.bytes.clear();
        return false;
      }
    }
    const std::uint8_t *bytes = w.bytes.data() + (position - w.start);
    if (decoder.changesBytes()) {
      piece_.assign(bytes, bytes + length);
      decoder.decode(piece_.data(), length);
      bytes = piece_.data();
    }
    if (!out.writeBlock(bytes, length)) return writeFailed = true, false;
    return true;
  }

private:
  static constexpr std::size_t kWindowSize = 256 * 1024;
  static constexpr std::size_t kPieceSize = 1024 * 1024; // a multiple of 8
  static constexpr std::size_t kMaxWindows = 16;

  struct Window {
    const platform::File *file = nullptr;
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t lastUse = 0;
  };

  static bool readAt(const platform::File &file, std::uint8_t *into, std::size_t n, std::uint64_t position,
                     bool &shortFile) {
    const std::int64_t r = file.readAt(into, n, position);
    if (r < 0) return false;
    if (static_cast<std::size_t>(r) < n) {
      shortFile = true;
      return false;
    }
    return true;
  }

  // The window of FILE; the least recently used one is taken over when all
  // are in use, so that many sources do not add up to much memory.
  Window &windowFor(const platform::File *fd) {
    ++clock_;
    if (last_ && last_->file == fd) {
      last_->lastUse = clock_;
      return *last_;
    }
    Window *oldest = nullptr;
    for (Window &w : windows_) {
      if (w.file == fd) {
        oldest = &w;
        break;
      }
      if (!oldest || w.lastUse < oldest->lastUse) oldest = &w;
    }
    if (!oldest || (oldest->file != fd && windows_.size() < kMaxWindows)) {
      windows_.emplace_back();
      oldest = &windows_.back();
    }
    if (oldest->file != fd) {
      // Taken over: the bytes it holds are another file's.
      oldest->file = fd;
      oldest->start = 0;
      oldest->bytes.clear();
    }
    oldest->lastUse = clock_;
    last_ = oldest;
    return *oldest;
  }

  std::deque<Window> windows_; // stable addresses for last_
  Window *last_ = nullptr;
  std::uint64_t clock_ = 0;
  std::vector<std::uint8_t> piece_;
};

// Deflates the entry table while the repack copies entry data: rows are
// handed over in pieces and compressed by a second thread, so that the
// table's compression (most of the time of a repack of many small entries)
// overlaps the copying, and the whole table is never held uncompressed. When
// no thread can be started, each piece is compressed as it is handed over.
class TableDeflater {
public:
  TableDeflater() {
    result_ = deflateInit(&z_, Z_DEFAULT_COMPRESSION);
    ready_ = result_ == Z_OK;
    if (!ready_) return;
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
    }
  }
  ~TableDeflater() {
    stopWorker();
    if (ready_) deflateEnd(&z_);
  }
  TableDeflater(const TableDeflater &) = delete;
  TableDeflater &operator=(const TableDeflater &) = delete;

  std::uint64_t rawSize() const { return rawSize_; }

  // Hands over the next rows of the table.
  void add(std::string &&piece) {
    if (piece.empty()) return;
    rawSize_ += piece.size();
    if (!worker_.joinable()) {
      deflatePiece(piece, Z_NO_FLUSH);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(piece));
    }
    wake_.notify_one();
  }

  // Ends the stream; the compressed table, or none with the zlib result in CODE.
  const std::vector<std::uint8_t> *finish(int &code) {
    stopWorker();
    deflatePiece(std::string(), Z_FINISH);
    code = result_;
    if (result_ != Z_STREAM_END) return nullptr;
    out_.resize(static_cast<std::size_t>(z_.total_out));
    return &out_;
  }

private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return; // stopping, and everything handed over is compressed
      std::string piece = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      deflatePiece(piece, Z_NO_FLUSH);
      lock.lock();
    }
  }

  void stopWorker() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

  void deflatePiece(const std::string &piece, int flush) {
    if (!ready_ || (result_ != Z_OK && result_ != Z_BUF_ERROR)) return;
    z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    try {
      for (;;) {
        const std::size_t made = static_cast<std::size_t>(z_.total_out);
        if (out_.size() - made < 65536) out_.resize(out_.size() < 65536 ? 131072 : out_.size() * 2);
        z_.next_out = out_.data() + made;
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out_.size() - made, 1u << 30));
        result_ = deflate(&z_, flush);
        if (result_ == Z_STREAM_END || result_ == Z_STREAM_ERROR) return;
        if (flush == Z_NO_FLUSH && z_.avail_in == 0 && z_.avail_out > 0) return;
      }
    } catch (const std::bad_alloc &) {
      result_ = Z_MEM_ERROR;
    }
  }

  z_stream z_{};
  bool ready_ = false;
  int result_ = Z_OK; // touched by the worker only while it runs
  std::uint64_t rawSize_ = 0;
  std::vector<std::uint8_t> out_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
};

// The repack's progress for the entry NAME from SOURCE, N of TOTAL, with the
// text "Status: Repacking files... / From SOURCE\r\nInfo: NAME\r\nProgress: N
// of TOTAL" as setStatusText would show it (at most 1023 bytes), put together
// in EVENT without a format pass: a repack of many small entries shows one
// per entry.
void showRepackStatus(ProgressEvent &event, const char *source, const std::string &name, std::uint32_t progress,
                      std::uint32_t total) {
  std::string &text = event.text;
  auto number = [&text](std::uint32_t v) {
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n > 0)
      text.push_back(digits[--n]);
  };
  text.assign("Status: Repacking files... / From ");
  text.append(source);
  text.append("\r\nInfo: ");
  text.append(name);
  text.append("\r\nProgress: ");
  number(progress);
  text.append(" of ");
  number(total);
  if (text.size() > 1023) text.resize(1023);
  event.kind = ProgressEvent::Kind::Repack;
  event.phase = ProgressEvent::Phase::Step;
  event.name.assign(source);
  event.item.assign(name);
  event.done = progress;
  event.total = total;
  frontEnd().showProgress(event);
}

std::string zlibFailure(const std::string &name, int code) {
  return "Zlib Fatal error while compressing " + name + " (code " + std::to_string(code) + ")";
}

// Where an entry's data went in the new archive, and its sizes: one row of
// the table. An entry without data keeps position 0.
struct TableRow {
  std::uint32_t compressed = 0, aligned = 0, real = 0;
  std::uint64_t dataPosition = 0;
};

// Writes one archive to FILE: the header, each entry's data (copied from its
// source archive or deflated from its loose file), then the deflated table
// and the header's table fields. The first failure ends the writing and is
// kept: shown (not fatally) by reportFailure, or, for a zlib failure, handed
// to the caller as the message that ends the run.
class ArchiveWriter {
public:
  ArchiveWriter(const platform::GuardedFolder &game, GrfMergeSet &set, platform::File &file, const std::string &target)
      : game_(game), set_(set), file_(file), target_(target), out_(file) {}

  // The 46-byte header, its table fields still zero.
  bool writeHeader() {
    std::string header("Master of Magic", 15);
    for (int i = 0; i < 15; ++i)
      header.push_back(static_cast<char>(i));
    header.append(12, '\0');
    putLe32(header, 0x200);
    return out_.writeBlock(header.data(), header.size()) || writeFailure();
  }

  // Every entry of MAP in map order, with the progress of each.
  bool writeEntries(const GrfEntryMap &map) {
    const std::uint32_t total = static_cast<std::uint32_t>(map.size());
    std::uint32_t progress = 0;
    ProgressEvent status;
    for (const auto &[name, source] : map) {
      ++progress;
      showRepackStatus(status, source ? source->path : "(file)", name, progress, total);
      if (!writeEntry(name, source)) return false;
    }
    return true;
  }

  // The table after the data, then its position and the entry count in the
  // header.
  bool writeTable() {
    deflater_.add(std::move(table_));
    int code = Z_OK;
    const std::vector<std::uint8_t> *packed = deflater_.finish(code);
    if (!packed) {
      errno = ENOMEM;
      return fail("Failed to compress the table of \"" + target_ + "\" (zlib code " + std::to_string(code) + ")");
    }
    const std::uint64_t packedLength = packed->size();
    const std::uint64_t tablePosition = out_.position();
    std::string sizes;
    putLe32(sizes, static_cast<std::uint32_t>(packedLength));
    putLe32(sizes, static_cast<std::uint32_t>(deflater_.rawSize()));
    if (deflater_.rawSize() > kMaxOutput || tablePosition + sizes.size() + packedLength > kMaxOutput) return tooLarge();
    if (!(out_.writeBlock(sizes.data(), sizes.size()) && out_.writeBlock(packed->data(), packed->size()) &&
          out_.flush()))
      return writeFailure();
    std::string fields;
    putLe32(fields, static_cast<std::uint32_t>(tablePosition - kHeaderSize));
    putLe32(fields, 0);         // seed
    putLe32(fields, rows_ + 7); // entry count + seed + 7
    return file_.writeAt(fields.data(), fields.size(), 30) || writeFailure();
  }

  // The kept failure as a box that does not end the run, with its errno.
  void reportFailure() {
    if (failure_.empty()) return;
    errno = failureErrno_;
    reportError(0, "%s", failure_.c_str());
  }

  // A zlib failure's message, or "".
  const std::string &zlibFatal() const { return zlibFatal_; }

private:
  bool fail(const std::string &message) {
    failureErrno_ = errno;
    failure_ = message;
    return false;
  }
  bool writeFailure() {
    return fail("Failed to write target file \"" + target_ + "\": " + platform::systemErrorText(errno));
  }
  bool tooLarge() {
    return fail("Repacked archive \"" + target_ + "\" would reach 4 GiB, which the format cannot hold");
  }
  bool zlibFailed(const std::string &name, int code) {
    zlibFatal_ = zlibFailure(name, code);
    return false;
  }

  // One entry: its data, then its row. A folder entry of a source archive
  // has neither.
  bool writeEntry(const std::string &name, GrfArchive *source) {
    const GrfEntry *entry = nullptr;
    if (source) {
      std::uint32_t index = 0;
      entry = grf_index_lookup(source, name.c_str(), &index);
      if (!entry) return fail("Entry " + name + " is missing from " + source->path);
      if (grf_entry_is_directory(*entry)) return true;
    }
    // The reader takes names of at most 254 bytes in this table layout; a
    // longer one would make the whole archive unreadable.
    if (name.size() > kMaxNameLength)
      return fail("Entry name " + name + " is longer than " + std::to_string(kMaxNameLength) +
                  " bytes, which the archive cannot hold");
    TableRow row;
    if (!(source ? copyArchiveEntry(name, source, *entry, row) : deflateLooseFile(name, row))) return false;
    addRow(name, row);
    return true;
  }

  // An entry of a source archive: its stored bytes, copied as stored (encoded
  // ones written decoded).
  bool copyArchiveEntry(const std::string &name, GrfArchive *source, const GrfEntry &entry, TableRow &row) {
    if (entry.aligned_size == 0) return true;
    row.compressed = entry.compressed_size;
    row.aligned = entry.aligned_size;
    row.real = entry.real_size;
    row.dataPosition = out_.position();
    if (row.dataPosition + row.aligned > kMaxOutput) return tooLarge();
    if (source != lastSource_) {
      lastMapping_ = set_.get_mapping(source->path);
      lastSource_ = lastMapping_ ? source : nullptr;
    }
    if (!lastMapping_)
      return fail("Failed to map " + std::string(source->path) + ": " + platform::systemErrorText(errno));
    GrfStreamDecoder decoder(entry.flags, entry.compressed_size);
    bool shortFile = false, writeFailed = false;
    if (reader_.copy(lastMapping_->file, lastMapping_->size, entry.position, row.aligned, decoder, out_, shortFile,
                     writeFailed))
      return true;
    if (writeFailed) return writeFailure();
    return fail("Failed to read " + name + " from " + source->path + ": " +
                (shortFile ? std::string("The archive appears to be corrupted.") : platform::systemErrorText(errno)));
  }

  // A loose file, named by its path in the game folder (whose folders match
  // in any case, as the unpacking that made it saw them): deflated whole.
  bool deflateLooseFile(const std::string &name, TableRow &row) {
    const std::string path = platform::nativePath(name);
    platform::File in =
        platform::isAbsolutePath(path) ? platform::File::openForReading(path) : game_.openForReading(name);
    std::optional<std::uint64_t> size;
    if (in.valid()) size = in.size();
    if (!in.valid() || !size || !in.isRegular()) {
      if (in.valid() && size) errno = EISDIR;
      return fail("Failed to open file " + name + " for repacking: " + platform::systemErrorText(errno));
    }
    const std::uint64_t length = *size;
    if (length > kMaxOutput) return fail("File " + name + " is too large for the archive");
    if (length == 0) return true;

    std::vector<std::uint8_t> stream(compressBound(static_cast<uLong>(length)));
    z_stream z{};
    int result = deflateInit(&z, Z_DEFAULT_COMPRESSION);
    if (result != Z_OK) return zlibFailed(name, result);
    z.next_out = stream.data();
    z.avail_out = static_cast<uInt>(stream.size());
    readBuffer_.resize(kReadChunk);
    bool readOk = true;
    for (std::uint64_t done = 0; done < length;) {
      const std::size_t want = length - done < kReadChunk ? static_cast<std::size_t>(length - done) : kReadChunk;
      const std::int64_t n = in.read(readBuffer_.data(), want);
      if (n <= 0) {
        if (n == 0) errno = EIO;
        readOk = fail("Failed to read file " + name + " for repacking: " + platform::systemErrorText(errno));
        break;
      }
      done += static_cast<std::uint64_t>(n);
      z.next_in = readBuffer_.data();
      z.avail_in = static_cast<uInt>(n);
      while (z.avail_in > 0 && z.avail_out > 0 && result == Z_OK)
        result = deflate(&z, Z_NO_FLUSH);
    }
    if (readOk) {
      while (result == Z_OK && z.avail_out > 0)
        result = deflate(&z, Z_FINISH);
      if (result == Z_STREAM_END)
        result = Z_OK;
      else if (result == Z_OK)
        result = Z_BUF_ERROR; // the stream did not fit: never with compressBound
    }
    const int endResult = deflateEnd(&z);
    if (!readOk) return false;
    if (result != Z_OK || endResult != Z_OK) return zlibFailed(name, result != Z_OK ? result : endResult);

    row.compressed = row.aligned = static_cast<std::uint32_t>(z.total_out);
    row.real = static_cast<std::uint32_t>(length);
    row.dataPosition = out_.position();
    if (row.dataPosition + row.aligned > kMaxOutput) return tooLarge();
    return out_.writeBlock(stream.data(), row.aligned) || writeFailure();
  }

  // The entry's row, handed to the deflater a piece at a time.
  void addRow(const std::string &name, const TableRow &row) {
    table_.append(name);
    table_.push_back('\0');
    putLe32(table_, row.compressed);
    putLe32(table_, row.aligned);
    putLe32(table_, row.real);
    table_.push_back(static_cast<char>(GRF_FLAG_FILE));
    putLe32(table_, static_cast<std::uint32_t>(row.dataPosition - kHeaderSize));
    ++rows_;
    if (table_.size() >= kTablePiece) {
      deflater_.add(std::move(table_));
      table_ = std::string();
      table_.reserve(kTablePiece + 512);
    }
  }

  const platform::GuardedFolder &game_;
  GrfMergeSet &set_;
  platform::File &file_;
  const std::string &target_;
  TargetFile out_;
  std::string failure_; // the first failure; the writing ends there
  int failureErrno_ = 0;
  std::string zlibFatal_;
  std::string table_; // the rows not yet handed to the deflater
  TableDeflater deflater_;
  std::uint32_t rows_ = 0;
  std::vector<std::uint8_t> readBuffer_;
  SourceReader reader_;
  GrfArchive *lastSource_ = nullptr; // the source whose mapping was asked for last
  const ArchiveMapping *lastMapping_ = nullptr;
};

// Writes the archive to FILE. A zlib failure is fatal: its message goes to
// ZLIB_FATAL for the caller to hand up once its own clean-up is done; any
// other failure is shown here, not fatally.
bool writeArchive(const platform::GuardedFolder &game, GrfMergeSet &set, const GrfEntryMap &map, platform::File &file,
                  const std::string &target, std::string &zlibFatal) {
  ArchiveWriter writer(game, set, file, target);
  if (writer.writeHeader() && writer.writeEntries(map) && writer.writeTable()) return true;
  zlibFatal = writer.zlibFatal();
  if (zlibFatal.empty()) writer.reportFailure();
  return false;
}

// The result after the caller's clean-up: a zlib failure becomes the failure
// that ends the run, with the system error code of this moment.
RepackResult resultOf(bool written, const std::string &zlibFatal) {
  RepackResult result;
  result.written = written;
  if (!zlibFatal.empty()) result.failure = failureOf(FailureReason::Repack, "%s", zlibFatal.c_str());
  return result;
}

} // namespace

RepackResult repack_archive_to(const platform::GuardedFolder &game, GrfMergeSet &set, const GrfEntryMap &map,
                               platform::File &file, const std::string &target) {
  std::string zlibFatal;
  const bool ok = writeArchive(game, set, map, file, target, zlibFatal);
  return resultOf(ok, zlibFatal);
}

RepackResult repack_archive(const platform::GuardedFolder &game, GrfMergeSet &set, const GrfEntryMap &map,
                            const std::string &target) {
  const std::string targetPath = platform::nativePath(target);
  platform::File file = platform::File::create(targetPath, false);
  if (!file.valid()) {
    const int code = platform::lastSystemError();
    reportError(0, "Failed to open target file \"%s\", GetLastError returned %d%s", target.c_str(),
                platform::systemErrorNumber(code), failureDetail(code, target).c_str());
    return RepackResult();
  }
  // Only a regular file that this writer filled is removed after a failure.
  const bool regularTarget = file.isRegular();
  std::string zlibFatal;
  bool ok = writeArchive(game, set, map, file, target, zlibFatal);
  if (!file.close() && ok) {
    reportError(0, "Failed to write target file \"%s\": %s", target.c_str(), platform::systemErrorText(errno).c_str());
    ok = false;
  }
  // A half-written archive must never be taken for a good one.
  if (!ok && regularTarget) platform::deletePath(targetPath);
  return resultOf(ok, zlibFatal);
}
