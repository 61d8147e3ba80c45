#include "patch/patch_download.h"

#include "app/front_end.h"
#include "app/report.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/http_client.h"
#include "platform/sha256.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <unistd.h>

const Rgb kProgressBarColour{250, 152, 9};
const Rgb kProgressBackgroundColour{2, 2, 2};

namespace {

// The full build's bar has its own colours, sent before each change; the
// Classic build's keeps the system's.
void setBarColours(Variant variant) {
  if (variant != Variant::Classic) frontEnd().setProgressColours(kProgressBarColour, kProgressBackgroundColour);
}

// The patch file being written: a temporary file in the workspace that takes
// the patch's local name only once every byte is in and checked, so that a
// failure, a stop or a kill never leaves a partial patch under that name.
// Deleted on every other way out.
class OutputFile {
public:
  explicit OutputFile(platform::TempFile temp) : temp_(std::move(temp)) {}
  bool write(const char *data, size_t n) { return temp_.write(data, n); }
  bool commit(const std::string &localName) { return temp_.commit(localName, platform::CommitMode::Replace); }
  void close() { temp_.discard(); }

private:
  platform::TempFile temp_;
};

// The receive buffer, twice over when the download is hashed: the hashing
// thread works through one while the next read fills the other.
struct ReceiveBuffers {
  std::unique_ptr<char[]> buffer[2];
  std::uint64_t ticket[2] = {0, 0}; // the last piece of each given to the hasher
  std::unique_ptr<platform::BackgroundSha256> hasher;
  int next = 0;

  // The buffer for the next read, once the hasher is done with it.
  char *take(std::uint64_t **ticketOut) {
    const int k = hasher ? next : 0;
    next ^= 1;
    if (hasher) hasher->waitFor(ticket[k]);
    *ticketOut = &ticket[k];
    return buffer[k].get();
  }
};

// One read of up to N bytes into BUFFER, written to FILE (and handed to the
// hasher) as it arrives, so that the network, the disk and the hash work side
// by side (a large chunk read whole and then written would leave each idle
// half the time). Not ok when the read or a write failed; bytes counts what
// was received.
HttpRequest::ReadResult readAndWrite(HttpRequest &request, OutputFile &file, ReceiveBuffers &buffers, size_t n) {
  constexpr size_t kPiece = 256 * 1024;
  std::uint64_t *ticket = nullptr;
  char *buffer = buffers.take(&ticket);
  HttpRequest::ReadResult result;
  while (result.bytes < n) {
    const size_t want = std::min(kPiece, n - result.bytes);
    const HttpRequest::ReadResult got = request.read(buffer + result.bytes, want);
    if (got.bytes > 0 && !file.write(buffer + result.bytes, got.bytes)) {
      result.ok = false;
      result.bytes += got.bytes;
      return result;
    }
    if (got.bytes > 0 && buffers.hasher) *ticket = buffers.hasher->add(buffer + result.bytes, got.bytes);
    result.bytes += got.bytes;
    if (!got.ok) {
      result.ok = false;
      return result;
    }
    if (got.bytes < want) break; // the body has ended
  }
  return result;
}

// The error log's line for a failed request: what failed and why, beside the
// status text the player sees.
void noteFailure(const std::string &what, const std::string &reason) {
  logError("%s: %s\n", what.c_str(), reason.c_str());
}

// The tries of one request: each server in turn, starting with the one that
// answered last; after a round in which a failure was transient, a pause that
// doubles each time and another round, up to the session's retries. Every
// try followed by another logs why it failed and what comes next; the last
// failure is left to the caller.
class Attempts {
public:
  Attempts(HttpSession &http, std::string what, std::string shownPath)
      : http_(http), what_(std::move(what)), shownPath_(std::move(shownPath)), first_(http.currentServer()) {}

  // Picks the server of the next try; false when none is left or the run
  // was stopped during a pause.
  bool next() {
    if (tries_ > 0) {
      ++offset_;
      if (offset_ >= http_.serverCount()) {
        if (!roundTransient_ || round_ >= http_.retries() || !pause()) return false;
        ++round_;
        offset_ = 0;
        roundTransient_ = false;
      }
    }
    ++tries_;
    http_.useServer(serverAt(offset_));
    return true;
  }

  void failed(const HttpRequest &request) { failed(request.failureReason(), request.transientFailure()); }
  void failed(const std::string &reason, bool transient) {
    roundTransient_ = roundTransient_ || transient;
    lastReason_ = reason;
    const bool mirrors = http_.serverCount() > 1;
    const std::string where = mirrors ? " from " + http_.server(serverAt(offset_)).url() : "";
    if (offset_ + 1 < http_.serverCount()) {
      logError("%s%s: %s; trying %s\n", what_.c_str(), where.c_str(), reason.c_str(),
               http_.server(serverAt(offset_ + 1)).url().c_str());
    } else if (roundTransient_ && round_ < http_.retries()) {
      logError("%s%s: %s; retrying in %s (retry %d of %d)\n", what_.c_str(), where.c_str(), reason.c_str(),
               pauseText().c_str(), round_ + 1, http_.retries());
    }
  }
  const std::string &lastReason() const { return lastReason_; }

private:
  size_t serverAt(size_t offset) const { return (first_ + offset) % http_.serverCount(); }
  int pauseMs() const {
    long long ms = http_.retryPauseMs();
    for (int i = 0; i < round_ && ms < 3600000; ++i)
      ms *= 2;
    return static_cast<int>(ms);
  }
  std::string pauseText() const {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", pauseMs() / 1000.0);
    return text;
  }
  // The pause before the next round, shown to the player; false when stopped.
  bool pause() {
    setStatusText("Status: Retrying %s in %s (retry %d of %d)...\r\nInfo: %s\r\nProgress:-----", shownPath_.c_str(),
                  pauseText().c_str(), round_ + 1, http_.retries(), lastReason_.c_str());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs());
    while (std::chrono::steady_clock::now() < end) {
      if (http_.stopRequested()) return false;
      const auto left = end - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return !http_.stopRequested();
  }

  HttpSession &http_;
  std::string what_, shownPath_;
  size_t first_;
  size_t offset_ = 0;
  int round_ = 0;
  int tries_ = 0;
  bool roundTransient_ = false;
  std::string lastReason_;
};

// Why a download failed: the request's reason, or the disk's when the
// request itself is fine (CODE: the system error of the failed write).
std::string downloadFailureReason(const HttpRequest &request, int code) {
  if (request.failed()) return request.failureReason();
  if (code != 0) return "cannot write the file: " + platform::systemErrorText(code);
  return "body shorter than announced";
}

// The SHA-256 of a local file; "" when it cannot be read.
std::string localChecksum(const std::string &path) {
  const int fd = platform::GuardedFolder::current().openForReading(path);
  if (fd < 0) return "";
  const auto digest = platform::sha256OfFile(fd);
  ::close(fd);
  return digest ? *digest : "";
}

// The patch file PATH cannot be made or put under its name: the run ends.
[[noreturn]] void failedToSave(std::unique_ptr<HttpRequest> &request, const char *shownPath, const std::string &path) {
  const int code = errno;
  request.reset();
  platform::setLastSystemError(code);
  const std::string detail = failureDetail(code, path);
  reportError(1, "Failed to save patch file: %s (CreateFile, GetLastError: %d)%s", shownPath, code, detail.c_str());
  std::abort(); // not reached: a fatal report ends the process
}

DownloadOutcome failedToGet(HttpSession &http, const Attempts &attempts, const std::string &listPath) {
  if (http.stopRequested()) return DownloadOutcome::Stopped;
  noteFailure("Failed to get " + listPath, attempts.lastReason());
  setStatusText("Status: Failed to get %s\r\nInfo:-----\r\nProgress:-----", listPath.c_str());
  return DownloadOutcome::Failed;
}

// Reads the whole body of REQUEST (LENGTH bytes announced) into TEXT, which
// grows with the bytes that arrive rather than with the announcement.
bool readWhole(HttpRequest &request, std::uint32_t length, std::string &text) {
  constexpr size_t kPiece = 64 * 1024;
  while (text.size() < length) {
    const size_t want = std::min<size_t>(kPiece, length - text.size());
    const size_t at = text.size();
    try {
      text.resize(at + want);
    } catch (const std::bad_alloc &) {
      reportError(1, "Failed to allocate memory.");
    }
    const HttpRequest::ReadResult got = request.read(&text[at], want);
    text.resize(at + got.bytes);
    if (!got.ok) return false;
    if (got.bytes < want) break;
  }
  return text.size() == length;
}

} // namespace

DownloadOutcome fetchPatchList(HttpSession &http, const PatcherSettings &settings, std::string &text) {
  text.clear();
  if (!http.valid()) return DownloadOutcome::Failed;
  const std::string what = std::string("Failed to get ") + settings.patchListPath;
  Attempts attempts(http, what, "patch list");
  std::optional<std::uint32_t> length;
  while (attempts.next()) {
    text.clear();
    auto request = http.open("GET", settings.patchListPath);
    length = request->contentLength();
    if (request->stopped()) return DownloadOutcome::Stopped;
    if (!length) {
      attempts.failed(*request);
    } else if (*length > kPatchListLimit) {
      attempts.failed("announced as " + std::to_string(*length) + " bytes, more than the " +
                          std::to_string(kPatchListLimit >> 20) + " MiB a patch list may have",
                      false);
      length.reset();
    } else if (!readWhole(*request, *length, text)) {
      // A list cut short would be parsed as a different list: it counts as not received.
      if (request->stopped()) return DownloadOutcome::Stopped;
      if (request->failed())
        attempts.failed(*request);
      else
        attempts.failed("body shorter than announced", true);
      length.reset();
    } else {
      break;
    }
  }
  if (!length && http.stopRequested()) return DownloadOutcome::Stopped;
  if (!length) noteFailure(what, attempts.lastReason());
  if (!length) {
    text.clear();
    MessageBoxRequest box;
    box.text = std::string("Failed to get ") + settings.patchListPath;
    box.caption = "Error";
    box.icon = MessageIcon::None;
    frontEnd().showMessageBox(box);
    setStatusText("Status: Failed to get patch list.\r\nInfo:-----\r\nProgress:-----");
    return DownloadOutcome::Failed;
  }
  return DownloadOutcome::Done;
}

DownloadOutcome downloadPatch(HttpSession &http, const PatcherSettings &settings, const PatchEntry &entry,
                              Variant variant) {
  const std::string &listPath = entry.listPath;
  const char *p = listPath.c_str();
  const std::string requestPath = std::string(settings.patchFolderPath) + listPath;
  // The local name is a game path in Windows form, resolved below the game
  // folder by the guarded folder.
  const std::string &localFile = entry.path;

  // A copy already here is not fetched again: with a checksum in the list
  // when its bytes have it, without one when it has the announced size.
  if (const auto localSize = platform::fileSize(localFile)) {
    bool same = false;
    std::uint64_t shownSize = *localSize;
    if (!entry.sha256.empty()) {
      same = (!entry.size || *entry.size == *localSize) && localChecksum(localFile) == entry.sha256;
    } else {
      Attempts attempts(http, "Failed to get " + listPath, listPath);
      std::optional<std::uint32_t> length;
      while (!length && attempts.next()) {
        auto head = http.open("HEAD", requestPath);
        length = head->contentLength();
        if (head->stopped()) return DownloadOutcome::Stopped;
        if (!length) attempts.failed(*head);
      }
      if (!length) return failedToGet(http, attempts, listPath);
      same = *localSize == *length && (!entry.size || *entry.size == *length);
      shownSize = *length;
    }
    if (same) {
      setBarColours(variant);
      frontEnd().setProgressRange(0, 1);
      frontEnd().setProgressPosition(1);
      setStatusText("Status: Already downloaded %s...\r\nInfo: %.2f KB\r\nProgress: 100%%", p,
                    kilobytes(static_cast<double>(shownSize)));
      return DownloadOutcome::Done;
    }
  }
  if (http.stopRequested()) return DownloadOutcome::Stopped;

  // The list's size is the patch's: another length is another file (a
  // stale mirror's, say).
  Attempts attempts(http, "Failed to get " + listPath, listPath);
  std::unique_ptr<HttpRequest> request;
  std::optional<std::uint32_t> announced;
  while (!announced && attempts.next()) {
    request = http.open("GET", requestPath);
    announced = request->contentLength();
    if (request->stopped()) return DownloadOutcome::Stopped;
    if (!announced) {
      attempts.failed(*request);
    } else if (entry.size && *entry.size != *announced) {
      attempts.failed(
          "announced as " + std::to_string(*announced) + " bytes, the list says " + std::to_string(*entry.size), false);
      announced.reset();
    }
  }
  if (!announced) {
    request.reset();
    return failedToGet(http, attempts, listPath);
  }
  const std::uint32_t length = *announced;

  const platform::GuardedFolder game = platform::GuardedFolder::current();
  platform::TempFile temp = game.createTemporary();
  if (!temp.valid()) failedToSave(request, p, localFile);
  OutputFile file(std::move(temp));

  // The receive buffer: a hundredth of the patch, at least 100 bytes.
  const size_t chunk = length / 100;
  const size_t bufferSize = chunk > 100 ? chunk : 100;
  ReceiveBuffers buffers;
  buffers.buffer[0].reset(new (std::nothrow) char[bufferSize]);
  if (!entry.sha256.empty() && buffers.buffer[0]) {
    buffers.buffer[1].reset(new (std::nothrow) char[bufferSize]);
    buffers.hasher.reset(new platform::BackgroundSha256);
  }
  if (!buffers.buffer[0] || (buffers.hasher && !buffers.buffer[1])) {
    file.close();
    request.reset();
    reportError(1, "Failed to allocate memory.");
  }

  setBarColours(variant);
  frontEnd().setProgressRange(0, 100);
  frontEnd().playGuideScene(1);

  std::uint64_t total = 0;
  // The percentage shown is the number of the read: 100 reads of one chunk each.
  for (int i = 1; i <= 100; ++i) {
    const HttpRequest::ReadResult got = readAndWrite(*request, file, buffers, chunk);
    if (request->stopped()) return DownloadOutcome::Stopped;
    if (!got.ok) {
      const int code = platform::lastSystemError();
      noteFailure("Failed to download " + listPath, downloadFailureReason(*request, code));
      file.close();
      request.reset();
      setBarColours(variant);
      frontEnd().setProgressPosition(0);
      setStatusText("Status: Failed to download %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress:-----", p,
                    kilobytes(static_cast<double>(total)), kilobytes(length));
      platform::setLastSystemError(code);
      reportError(1, "Failed to download file.");
    }
    setBarColours(variant);
    frontEnd().setProgressPosition(i);
    total += got.bytes;
    setStatusText("Status: Downloading %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: %d%%", p,
                  kilobytes(static_cast<double>(total)), kilobytes(length), i);
  }

  // The rest, never more than the buffer holds; then the whole length must be here.
  std::uint64_t rest = length > total ? length - total : 0;
  if (rest > bufferSize) rest = bufferSize;
  const HttpRequest::ReadResult got = readAndWrite(*request, file, buffers, static_cast<size_t>(rest));
  if (request->stopped()) return DownloadOutcome::Stopped;
  total += got.bytes;
  if (!got.ok || total != length) {
    const int code = platform::lastSystemError();
    noteFailure("Failed to download " + listPath, downloadFailureReason(*request, got.ok ? 0 : code));
    file.close();
    request.reset();
    frontEnd().setProgressPosition(0);
    setStatusText("Status: Failed to download %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: -", p,
                  kilobytes(static_cast<double>(total)), kilobytes(length));
    platform::setLastSystemError(code);
    reportError(1, "Failed to download file.");
  }
  // A patch whose bytes are not the ones the list names is never kept.
  if (buffers.hasher) {
    const std::string digest = buffers.hasher->hexDigest();
    if (digest != entry.sha256) {
      file.close();
      request.reset();
      noteFailure("Failed to download " + listPath,
                  "checksum mismatch: the list says sha256 " + entry.sha256 + ", the download has " + digest);
      frontEnd().setProgressPosition(0);
      setStatusText("Status: Failed to download %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: -", p,
                    kilobytes(static_cast<double>(total)), kilobytes(length));
      platform::setLastSystemError(EILSEQ);
      reportError(1, "Failed to download file.");
    }
  }
  // Under its local name, never through a link: a link or a file in the
  // way ends the run before anything outside is touched.
  if (!file.commit(localFile)) failedToSave(request, p, localFile);
  setStatusText("Status: Downloaded %s...\r\nInfo: %.2f KB\r\nProgress:-----", p,
                kilobytes(static_cast<double>(total)));
  return DownloadOutcome::Done;
}
