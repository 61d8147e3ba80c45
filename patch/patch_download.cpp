#include "patch/patch_download.h"

#include "patch/server_choice.h"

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
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

const Rgb kProgressBarColour{250, 152, 9};
const Rgb kProgressBackgroundColour{2, 2, 2};

namespace {

// The full build's bar has its own colours, sent before each change; the
// Classic build's keeps the system's.
void setBarColours(Variant variant) {
  if (variant != Variant::Classic) frontEnd().setProgressColours(kProgressBarColour, kProgressBackgroundColour);
}

// The partial download being appended to (opened through the guarded
// folder); closed on every way out, its bytes kept for the next try.
class OutputFile {
public:
  explicit OutputFile(platform::File file) : file_(std::move(file)) {}
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  bool write(const char *data, size_t n) { return file_.write(data, n); }
  void close() { file_.close(); }

private:
  platform::File file_;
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

// Why a download failed: the request's reason, or the disk's when the
// request itself is fine (CODE: the system error of the failed write).
std::string downloadFailureReason(const HttpRequest &request, int code) {
  if (request.failed()) return request.failureReason();
  if (code != 0) return "cannot write the file: " + platform::systemErrorText(code);
  return "body shorter than announced";
}

// The SHA-256 of a local file; "" when it cannot be read.
std::string localChecksum(const std::string &path) {
  platform::File file = platform::GuardedFolder::current().openForReading(path);
  if (!file.valid()) return "";
  const auto digest = platform::sha256OfFile(file);
  return digest ? *digest : "";
}

DownloadOutcome failedToGet(HttpSession &http, const ServerTries &attempts, const std::string &listPath) {
  if (http.stopRequested()) return DownloadOutcome::Stopped;
  noteFailure("Failed to get " + listPath, attempts.lastReason());
  setStatusText("Status: Failed to get %s\r\nInfo:-----\r\nProgress:-----", listPath.c_str());
  return DownloadOutcome::Failed;
}

} // namespace

const char *const kResumeFolderPath = "patcher\\resume";

std::string resumeFilePath(const PatchEntry &entry) {
  // The list path and the list's fields name the partial: another path, or
  // the same path with another checksum or size, never continues it.
  platform::Sha256 key;
  const std::string text =
      entry.listPath + "\n" + entry.sha256 + "\n" + (entry.size ? std::to_string(*entry.size) : std::string()) + "\n";
  key.update(text.data(), text.size());
  return std::string(kResumeFolderPath) + "\\" + key.hexDigest().substr(0, 40) + ".part";
}

std::string keptPartialFilePath(const PatchEntry &entry) {
  const std::string part = resumeFilePath(entry);
  return part.substr(0, part.size() - std::strlen(".part")) + ".kept";
}

bool removePartialDownloads() {
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  return !game.stat(kResumeFolderPath) || game.deleteTree(kResumeFolderPath);
}

namespace {

// The partial PART, given up by this run, flushed to disk and renamed KEPT,
// so that the next run may continue it. Nothing when there is none; a
// failure leaves it as PART, which the next run does not trust.
void keepPartial(const platform::GuardedFolder &game, const std::string &part, const std::string &kept) {
  if (game.flushFile(part)) game.rename(part, kept, platform::CommitMode::Replace);
}

// The patch file cannot be made or put under its local name: the run ends.
[[noreturn]] void failedToSave(int code, const char *shownPath, const std::string &path) {
  platform::setLastSystemError(code);
  const std::string detail = failureDetail(code, path);
  reportError(1, "Failed to save patch file: %s (CreateFile, GetLastError: %d)%s", shownPath,
              platform::systemErrorNumber(code), detail.c_str());
  std::abort(); // not reached: a fatal report ends the process
}

// How one try of a download ended.
struct TryEnd {
  enum Kind {
    Done,
    Stopped,
    NoAnswer, // no usable answer: "Failed to get"
    Broken,   // the body broke off or did not match: "Failed to download"
  } kind = Done;
  std::string reason;
  bool transient = false;
  bool restart = false;                     // a continued file failed its checksum: try again from the start
  std::uint64_t total = 0;                  // Broken: the patch's size
  HttpFailure failure = HttpFailure::Other; // NoAnswer: the request's failure
};

TryEnd noAnswer(std::string reason, bool transient, HttpFailure failure = HttpFailure::Other) {
  return {TryEnd::NoAnswer, std::move(reason), transient, false, 0, failure};
}

// One try of a download into the partial file PART, which holds HAVE bytes
// of an earlier try (kept up to date here). A partial is continued with a
// Range request when the server answers 206 for exactly the rest; a 200
// starts it over. Once every byte is in (and matches the list's checksum)
// the partial takes the patch's local name.
TryEnd downloadOnce(HttpSession &http, const std::string &requestPath, const PatchEntry &entry,
                    const platform::GuardedFolder &game, const std::string &part, std::uint64_t &have,
                    Variant variant) {
  const char *p = entry.listPath.c_str();
  const auto dropPart = [&] {
    game.deleteFile(part);
    have = 0;
  };
  std::unique_ptr<HttpRequest> request = http.open("GET", requestPath, have);
  if (request->stopped()) return {TryEnd::Stopped, {}, false, false, 0};
  if (have > 0 && request->status() == 416) {
    // The partial is as long as the file or longer: another file, or one
    // finished but never put in place. Started over.
    dropPart();
    request = http.open("GET", requestPath);
    if (request->stopped()) return {TryEnd::Stopped, {}, false, false, 0};
  }
  const std::optional<std::uint32_t> length = request->contentLength();
  if (!length) return noAnswer(request->failureReason(), request->transientFailure(), request->failure());

  // The whole patch's size, and whether the answer continues the partial.
  std::uint64_t size = *length;
  bool append = false;
  if (request->status() == 206) {
    const auto range = request->contentRange();
    if (have == 0 || !range || range->first != have || range->last + 1 != range->total ||
        range->total - have != *length || range->total > 0xFFFFFFFFu) {
      dropPart();
      return noAnswer("unusable partial answer (Content-Range does not continue the " + std::to_string(have) +
                          " bytes here)",
                      true);
    }
    size = range->total;
    append = true;
  }
  if (entry.size && *entry.size != size)
    return noAnswer("announced as " + std::to_string(size) + " bytes, the list says " + std::to_string(*entry.size),
                    false);
  const std::uint32_t total = static_cast<std::uint32_t>(size);
  if (!append && have > 0) dropPart();

  platform::File appended = game.openForAppending(part);
  if (!appended.valid()) {
    const int code = errno;
    request.reset();
    failedToSave(code, p, part);
  }
  OutputFile file(std::move(appended));

  // The receive buffer: a hundredth of the patch, at least 100 bytes.
  const size_t chunk = total / 100;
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
  // The bytes already here count towards the checksum.
  if (buffers.hasher && have > 0) {
    platform::File in = game.openForReading(part);
    std::uint64_t hashed = 0;
    while (in.valid() && hashed < have) {
      const std::int64_t n = in.read(buffers.buffer[0].get(), std::min<std::uint64_t>(bufferSize, have - hashed));
      if (n <= 0) break;
      buffers.hasher->waitFor(buffers.hasher->add(buffers.buffer[0].get(), static_cast<size_t>(n)));
      hashed += static_cast<std::uint64_t>(n);
    }
    if (hashed != have) {
      const int code = !in.valid() ? errno : EIO;
      request.reset();
      failedToSave(code, p, part);
    }
  }

  setBarColours(variant);
  frontEnd().setProgressRange(0, 100);
  frontEnd().playGuideScene(1);
  // The scene can last seconds: a stop asked meanwhile ends the try here.
  if (http.stopRequested()) return {TryEnd::Stopped, {}, false, false, 0};

  std::uint64_t received = have;
  frontEnd().showProgress(downloadEvent(ProgressEvent::Phase::Begin, entry.listPath, received, total));
  // A read broke off: the bytes received stay in the partial for the next try.
  const auto broken = [&](const HttpRequest::ReadResult &got, const char *progress) -> TryEnd {
    const int code = platform::lastSystemError();
    have = received;
    file.close();
    setBarColours(variant);
    frontEnd().setProgressPosition(0);
    reportProgress(downloadEvent(ProgressEvent::Phase::Failed, entry.listPath, received, total),
                   "Status: Failed to download %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress:%s", p,
                   kilobytes(static_cast<double>(received)), kilobytes(total), progress);
    if (!request->failed() && !got.ok && code != 0) {
      // The disk, not the network: no other try would do better. The box
      // says why and where (a full disk may keep the log from saying it).
      noteFailure(std::string("Failed to download ") + p, downloadFailureReason(*request, code));
      request.reset();
      const std::string detail = failureDetail(code, part);
      platform::setLastSystemError(code);
      reportError(1, "Failed to download file.%s", detail.c_str());
    }
    const TryEnd end{TryEnd::Broken, downloadFailureReason(*request, 0),
                     !request->failed() || request->transientFailure(), false, total};
    request.reset();
    return end;
  };
  // The percentage shown is the number of the read: 100 reads of one chunk
  // each (a continued download starts at the read its bytes reach).
  const int first = chunk > 0 ? static_cast<int>(std::min<std::uint64_t>(received / chunk, 100)) + 1 : 1;
  for (int i = first; i <= 100; ++i) {
    const size_t want = chunk > 0 && i == first ? chunk * static_cast<size_t>(i) - received : chunk;
    const HttpRequest::ReadResult got = readAndWrite(*request, file, buffers, want);
    if (request->stopped()) return {TryEnd::Stopped, {}, false, false, 0};
    received += got.bytes;
    if (!got.ok) return broken(got, "-----");
    setBarColours(variant);
    frontEnd().setProgressPosition(i);
    reportProgress(downloadEvent(ProgressEvent::Phase::Step, entry.listPath, received, total),
                   "Status: Downloading %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: %d%%", p,
                   kilobytes(static_cast<double>(received)), kilobytes(total), i);
  }

  // The rest, never more than the buffer holds; then the whole length must be here.
  std::uint64_t rest = total > received ? total - received : 0;
  if (rest > bufferSize) rest = bufferSize;
  const HttpRequest::ReadResult got = readAndWrite(*request, file, buffers, static_cast<size_t>(rest));
  if (request->stopped()) return {TryEnd::Stopped, {}, false, false, 0};
  received += got.bytes;
  if (!got.ok || received != total) return broken(got, " -");
  file.close();
  request.reset();

  // A patch whose bytes are not the ones the list names is never kept. A
  // continued download that fails is started over, as the bytes kept from
  // before may be the wrong ones.
  if (buffers.hasher) {
    const std::string digest = buffers.hasher->hexDigest();
    if (digest != entry.sha256) {
      dropPart();
      frontEnd().setProgressPosition(0);
      reportProgress(downloadEvent(ProgressEvent::Phase::Failed, entry.listPath, 0, total),
                     "Status: Failed to download %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: -", p,
                     kilobytes(static_cast<double>(received)), kilobytes(total));
      return {TryEnd::Broken,
              "checksum mismatch: the list says sha256 " + entry.sha256 + ", the download has " + digest, false, append,
              total};
    }
  }
  // Under its local name in one step, never through a link: a link or a
  // folder in the way ends the run before anything outside is touched.
  if (!game.rename(part, entry.path, platform::CommitMode::Replace)) failedToSave(errno, p, entry.path);
  have = 0;
  reportProgress(downloadEvent(ProgressEvent::Phase::End, entry.listPath, received, total),
                 "Status: Downloaded %s...\r\nInfo: %.2f KB\r\nProgress:-----", p,
                 kilobytes(static_cast<double>(received)));
  return {TryEnd::Done, {}, false, false, 0};
}

} // namespace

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
      ServerTries attempts(http, ServerPolicy::of(settings), Fetched::UncheckedPatch, "Failed to get " + listPath,
                           listPath);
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
      reportProgress(downloadEvent(ProgressEvent::Phase::Skipped, listPath, shownSize, shownSize),
                     "Status: Already downloaded %s...\r\nInfo: %.2f KB\r\nProgress: 100%%", p,
                     kilobytes(static_cast<double>(shownSize)));
      return DownloadOutcome::Done;
    }
  }
  if (http.stopRequested()) return DownloadOutcome::Stopped;

  // The bytes of an earlier, interrupted download of the same patch, in the
  // workspace's folder of partial downloads (kept across runs). Anything else
  // under the partial's name, or a partial longer than the list's size, goes.
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  const std::string part = resumeFilePath(entry);
  if (const auto st = game.stat(kResumeFolderPath)) {
    // Whatever took the folder's name goes; a link is removed, never followed.
    if (st->type != platform::EntryType::Folder && !game.deleteFile(kResumeFolderPath))
      failedToSave(errno, p, kResumeFolderPath);
  }
  if (!game.createFolders(kResumeFolderPath)) failedToSave(errno, p, kResumeFolderPath);
  // A partial put aside with its bytes on disk is continued; one left
  // unflushed only when the checksum checks it (a power cut may have lost
  // its last bytes or left zeros in their place).
  const std::string kept = keptPartialFilePath(entry);
  const auto usable = [&](const std::optional<platform::EntryStat> &st) {
    return st && st->type == platform::EntryType::File && (!entry.size || st->size <= *entry.size);
  };
  if (const auto st = game.stat(kept)) {
    if (!usable(st) || !game.rename(kept, part, platform::CommitMode::Replace)) {
      if (!game.deleteTree(kept)) failedToSave(errno, p, kept);
    }
  } else if (const auto left = game.stat(part)) {
    if ((!usable(left) || entry.sha256.empty()) && !game.deleteTree(part)) failedToSave(errno, p, part);
  }
  std::uint64_t have = 0;
  if (const auto st = game.stat(part)) have = st->size;
  // Given up in this run: flushed and put aside for the next one.
  const auto putAside = [&] { keepPartial(game, part, kept); };

  ServerTries attempts(http, ServerPolicy::of(settings),
                       entry.sha256.empty() ? Fetched::UncheckedPatch : Fetched::CheckedPatch,
                       "Failed to get " + listPath, listPath);
  TryEnd end;
  // Once a download has begun, its failure stays a failed download (fatal)
  // even when the tries after it find no server.
  bool begun = false;
  std::uint64_t total = 0;
  while (attempts.next()) {
    end = downloadOnce(http, requestPath, entry, game, part, have, variant);
    if (end.restart) {
      logError("Failed to download %s: %s; starting over\n", p, end.reason.c_str());
      end = downloadOnce(http, requestPath, entry, game, part, have, variant);
    }
    if (end.kind == TryEnd::Done) return DownloadOutcome::Done;
    if (end.kind == TryEnd::Stopped) {
      putAside();
      return DownloadOutcome::Stopped;
    }
    if (end.kind == TryEnd::Broken) {
      begun = true;
      total = end.total;
    }
    attempts.setWhat((begun ? "Failed to download " : "Failed to get ") + listPath);
    attempts.failed(end.reason, end.transient, end.failure);
  }
  putAside();
  if (http.stopRequested()) return DownloadOutcome::Stopped;
  if (!begun) return failedToGet(http, attempts, listPath);
  if (end.kind != TryEnd::Broken) {
    // The pauses showed their own texts: the download's failure again, with what is kept.
    frontEnd().setProgressPosition(0);
    reportProgress(downloadEvent(ProgressEvent::Phase::Failed, listPath, have, total),
                   "Status: Failed to download %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress:-----", p,
                   kilobytes(static_cast<double>(have)), kilobytes(static_cast<double>(total)));
  }
  noteFailure("Failed to download " + listPath, attempts.lastReason());
  platform::setLastSystemError(end.reason.rfind("checksum mismatch", 0) == 0 ? EILSEQ : EIO);
  reportError(1, "Failed to download file.");
  return DownloadOutcome::Failed;
}
