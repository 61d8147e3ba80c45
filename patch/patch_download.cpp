#include "patch/patch_download.h"

#include "patch/server_choice.h"

#include "app/front_end.h"
#include "app/report.h"
#include "platform/guarded_folder.h"
#include "platform/http_client.h"
#include "platform/sha256.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

const Rgb kProgressBarColour{250, 152, 9};
const Rgb kProgressBackgroundColour{2, 2, 2};

namespace {

// The full build's bar has its own colours, sent before each change; the
// Classic build's keeps the system's.
void setBarColours(Variant variant) {
  if (variant != Variant::Classic) frontEnd().setProgressColours(kProgressBarColour, kProgressBackgroundColour);
}

// The one failure status of a download that had begun: the bar back to 0,
// SHOWN bytes of TOTAL in the text (the event counts EVENTBYTES, what is
// kept), and PROGRESS as the last line's value ("-----" or " -").
void showDownloadFailed(Variant variant, const std::string &listPath, std::uint64_t shown, std::uint64_t eventBytes,
                        std::uint64_t total, const char *progress) {
  setBarColours(variant);
  frontEnd().setProgressPosition(0);
  reportProgress(downloadEvent(ProgressEvent::Phase::Failed, listPath, eventBytes, total),
                 "Status: Failed to download %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress:%s",
                 listPath.c_str(), kilobytes(static_cast<double>(shown)), kilobytes(static_cast<double>(total)),
                 progress);
}

// The receive buffer, twice over when the download is hashed: the hashing
// thread works through one while the next read fills the other.
struct ReceiveBuffers {
  std::unique_ptr<char[]> buffer[2];
  size_t size = 0;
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
HttpRequest::ReadResult readAndWrite(HttpRequest &request, platform::File &file, ReceiveBuffers &buffers, size_t n) {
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

// The SHA-256 of the file PATH below GAME; "" when it cannot be read.
std::string localChecksum(const platform::GuardedFolder &game, const std::string &path) {
  platform::File file = game.openForReading(path);
  if (!file.valid()) return "";
  const auto digest = platform::sha256OfFile(file);
  return digest ? *digest : "";
}

// No server gave a usable answer: the status says so, the log says why, and
// the run ends as failed (quietly: no box).
DownloadResult failedToGet(HttpSession &http, const ServerTries &attempts, const std::string &listPath) {
  if (http.stopRequested()) return DownloadResult::stopped();
  noteFailure("Failed to get " + listPath, attempts.lastReason());
  setStatusText("Status: Failed to get %s\r\nInfo:-----\r\nProgress:-----", listPath.c_str());
  return DownloadResult::failed(failureOf(FailureReason::PatchNotReceived, "Failed to get %s", listPath.c_str()));
}

// The patch file cannot be made or put under its local name (CODE: the
// system's reason; PATH the file that failed): the run ends.
Failure failedToSave(int code, const std::string &listPath, const std::string &path) {
  const std::string detail = failureDetail(code, path);
  platform::setLastSystemError(code);
  return failureOf(FailureReason::DiskWrite, "Failed to save patch file: %s (CreateFile, GetLastError: %d)%s",
                   listPath.c_str(), platform::systemErrorNumber(code), detail.c_str());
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

bool removePartialDownloads(const platform::GuardedFolder &game) {
  return !game.stat(kResumeFolderPath) || game.deleteTree(kResumeFolderPath);
}

namespace {

// The partial download of one patch: its name below the game folder, and how
// many bytes of earlier tries it holds (kept up to date by every try).
struct Partial {
  const platform::GuardedFolder &game;
  const std::string path;
  std::uint64_t have = 0;

  void drop() {
    game.deleteFile(path);
    have = 0;
  }
};

// The partial PART, given up by this run, flushed to disk and renamed KEPT,
// so that the next run may continue it. Nothing when there is none; a
// failure leaves it as PART, which the next run does not trust.
void keepPartial(const platform::GuardedFolder &game, const std::string &part, const std::string &kept) {
  if (game.flushFile(part)) game.rename(part, kept, platform::CommitMode::Replace);
}

// How one try of a download ended.
struct TryEnd {
  enum Kind {
    Done,
    Stopped,
    NoAnswer, // no usable answer: "Failed to get"
    Broken,   // the body broke off or did not match: "Failed to download"
    Fatal,    // the disk or memory failed: no other try would do better
  } kind = Done;
  std::string reason;
  bool transient = false;
  bool restart = false;                     // a continued file failed its checksum: try again from the start
  bool mismatch = false;                    // Broken: the bytes are not the ones the list vouches for
  std::uint64_t total = 0;                  // Broken: the patch's size
  HttpFailure failure = HttpFailure::Other; // NoAnswer: the request's failure
  MaybeFailure fatal;                       // Fatal: why the run ends
};

TryEnd tryEnd(TryEnd::Kind kind, std::string reason = {}, bool transient = false) {
  TryEnd end;
  end.kind = kind;
  end.reason = std::move(reason);
  end.transient = transient;
  return end;
}

TryEnd tryStopped() { return tryEnd(TryEnd::Stopped); }

TryEnd noAnswer(std::string reason, bool transient, HttpFailure failure = HttpFailure::Other) {
  TryEnd end = tryEnd(TryEnd::NoAnswer, std::move(reason), transient);
  end.failure = failure;
  return end;
}

TryEnd fatalEnd(Failure failure) {
  TryEnd end = tryEnd(TryEnd::Fatal);
  end.fatal = std::move(failure);
  return end;
}

// The GET of one try, continuing the partial with a Range request when it
// holds bytes. A partial as long as the file or longer (416) is another
// file, or one finished but never put in place: it is dropped and the whole
// file asked for.
std::unique_ptr<HttpRequest> requestPatch(HttpSession &http, const std::string &requestPath, Partial &partial) {
  std::unique_ptr<HttpRequest> request = http.open("GET", requestPath, partial.have);
  if (request->stopped()) return request;
  if (partial.have > 0 && request->status() == 416) {
    partial.drop();
    request = http.open("GET", requestPath);
  }
  return request;
}

// What an answer brings: the whole patch's size, and whether it continues the
// partial ("206" for exactly the rest) or starts it over ("200").
struct AnswerShape {
  std::uint32_t total = 0;
  bool append = false;
};

// Whether the answer can be used: a length, a 206 that continues exactly the
// bytes here, and the list's size when it gives one. None when it can (SHAPE
// then says what it brings); the try's end otherwise.
std::optional<TryEnd> checkAnswer(const HttpRequest &request, const PatchEntry &entry, Partial &partial,
                                  AnswerShape &shape) {
  const std::optional<std::uint32_t> length = request.contentLength();
  if (!length) return noAnswer(request.failureReason(), request.transientFailure(), request.failure());
  std::uint64_t size = *length;
  bool append = false;
  if (request.status() == 206) {
    const auto range = request.contentRange();
    const std::uint64_t have = partial.have;
    if (have == 0 || !range || range->first != have || range->last + 1 != range->total ||
        range->total - have != *length || range->total > 0xFFFFFFFFu) {
      partial.drop();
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
  if (!append && partial.have > 0) partial.drop();
  shape.total = static_cast<std::uint32_t>(size);
  shape.append = append;
  return std::nullopt;
}

// Where the bytes go: the partial opened for appending into FILE, the receive
// buffers (a hundredth of the patch, at least 100 bytes; two and a hasher
// when the list gives a checksum), the hasher given the bytes already there.
MaybeFailure prepareReceiving(const PatchEntry &entry, const Partial &partial, std::uint32_t total,
                              platform::File &file, ReceiveBuffers &buffers) {
  file = partial.game.openForAppending(partial.path);
  if (!file.valid()) return failedToSave(errno, entry.listPath, partial.path);

  const size_t chunk = total / 100;
  buffers.size = chunk > 100 ? chunk : 100;
  buffers.buffer[0].reset(new (std::nothrow) char[buffers.size]);
  if (!entry.sha256.empty() && buffers.buffer[0]) {
    buffers.buffer[1].reset(new (std::nothrow) char[buffers.size]);
    buffers.hasher.reset(new platform::BackgroundSha256);
  }
  if (!buffers.buffer[0] || (buffers.hasher && !buffers.buffer[1])) {
    file.close();
    platform::setLastSystemError(ENOMEM);
    return failureOf(FailureReason::NoMemory, "Failed to allocate memory.");
  }
  // The bytes already here count towards the checksum.
  if (buffers.hasher && partial.have > 0) {
    platform::File in = partial.game.openForReading(partial.path);
    std::uint64_t hashed = 0;
    while (in.valid() && hashed < partial.have) {
      const std::int64_t n =
          in.read(buffers.buffer[0].get(), std::min<std::uint64_t>(buffers.size, partial.have - hashed));
      if (n <= 0) break;
      buffers.hasher->waitFor(buffers.hasher->add(buffers.buffer[0].get(), static_cast<size_t>(n)));
      hashed += static_cast<std::uint64_t>(n);
    }
    if (hashed != partial.have) return failedToSave(!in.valid() ? errno : EIO, entry.listPath, partial.path);
  }
  return std::nullopt;
}

// A read broke off after RECEIVED bytes: they stay in the partial for the next
// try. A write that failed is the disk's fault, not the network's: no other
// try would do better, and the run ends with why and where (a full disk may
// keep the log from saying it).
TryEnd brokenOff(HttpRequest &request, const HttpRequest::ReadResult &got, const PatchEntry &entry, Partial &partial,
                 platform::File &file, std::uint64_t received, std::uint32_t total, const char *progress,
                 Variant variant) {
  const int code = platform::lastSystemError();
  partial.have = received;
  file.close();
  showDownloadFailed(variant, entry.listPath, received, received, total, progress);
  if (!request.failed() && !got.ok && code != 0) {
    noteFailure("Failed to download " + entry.listPath, downloadFailureReason(request, code));
    const std::string detail = failureDetail(code, partial.path);
    platform::setLastSystemError(code);
    return fatalEnd(failureOf(FailureReason::DiskWrite, "Failed to download file.%s", detail.c_str()));
  }
  TryEnd end =
      tryEnd(TryEnd::Broken, downloadFailureReason(request, 0), !request.failed() || request.transientFailure());
  end.total = total;
  return end;
}

// Every byte of the answer into the partial, with the player's progress:
// the percentage shown is the number of the read, 100 reads of one chunk each
// (a continued download starts at the read its bytes reach), then the rest,
// never more than the buffer holds. Done once the whole length is here.
TryEnd receiveBody(HttpSession &http, HttpRequest &request, const PatchEntry &entry, Partial &partial,
                   platform::File &file, ReceiveBuffers &buffers, std::uint32_t total, Variant variant) {
  const char *p = entry.listPath.c_str();
  setBarColours(variant);
  frontEnd().setProgressRange(0, 100);
  frontEnd().playGuideScene(1);
  // The scene can last seconds: a stop asked meanwhile ends the try here.
  if (http.stopRequested()) return tryStopped();

  std::uint64_t received = partial.have;
  frontEnd().showProgress(downloadEvent(ProgressEvent::Phase::Begin, entry.listPath, received, total));
  const size_t chunk = total / 100;
  const int first = chunk > 0 ? static_cast<int>(std::min<std::uint64_t>(received / chunk, 100)) + 1 : 1;
  for (int i = first; i <= 100; ++i) {
    const size_t want = chunk > 0 && i == first ? chunk * static_cast<size_t>(i) - received : chunk;
    const HttpRequest::ReadResult got = readAndWrite(request, file, buffers, want);
    if (request.stopped()) return tryStopped();
    received += got.bytes;
    if (!got.ok) return brokenOff(request, got, entry, partial, file, received, total, "-----", variant);
    setBarColours(variant);
    frontEnd().setProgressPosition(i);
    reportProgress(downloadEvent(ProgressEvent::Phase::Step, entry.listPath, received, total),
                   "Status: Downloading %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: %d%%", p,
                   kilobytes(static_cast<double>(received)), kilobytes(total), i);
  }
  std::uint64_t rest = total > received ? total - received : 0;
  if (rest > buffers.size) rest = buffers.size;
  const HttpRequest::ReadResult got = readAndWrite(request, file, buffers, static_cast<size_t>(rest));
  if (request.stopped()) return tryStopped();
  received += got.bytes;
  if (!got.ok || received != total)
    return brokenOff(request, got, entry, partial, file, received, total, " -", variant);
  partial.have = received;
  return tryEnd(TryEnd::Done);
}

// The whole partial, checked against the list's checksum when it gives one,
// takes the patch's local name. A patch whose bytes are not the ones the list
// names is never kept; a continued one (APPENDED) is started over, as the
// bytes kept from before may be the wrong ones.
TryEnd putInPlace(const PatchEntry &entry, Partial &partial, ReceiveBuffers &buffers, std::uint32_t total,
                  bool appended, Variant variant) {
  const std::uint64_t received = partial.have;
  if (buffers.hasher) {
    const std::string digest = buffers.hasher->hexDigest();
    if (digest != entry.sha256) {
      partial.drop();
      showDownloadFailed(variant, entry.listPath, received, 0, total, " -");
      TryEnd end = tryEnd(TryEnd::Broken,
                          "checksum mismatch: the list says sha256 " + entry.sha256 + ", the download has " + digest);
      end.restart = appended;
      end.mismatch = true;
      end.total = total;
      return end;
    }
  }
  // Under its local name in one step, never through a link: a link or a
  // folder in the way ends the run before anything outside is touched.
  if (!partial.game.rename(partial.path, entry.path, platform::CommitMode::Replace))
    return fatalEnd(failedToSave(errno, entry.listPath, entry.path));
  partial.have = 0;
  reportProgress(downloadEvent(ProgressEvent::Phase::End, entry.listPath, received, total),
                 "Status: Downloaded %s...\r\nInfo: %.2f KB\r\nProgress:-----", entry.listPath.c_str(),
                 kilobytes(static_cast<double>(received)));
  return tryEnd(TryEnd::Done);
}

// One try of a download into the partial: the request, the answer's check,
// the bytes, and the file put in place.
TryEnd downloadOnce(HttpSession &http, const std::string &requestPath, const PatchEntry &entry, Partial &partial,
                    Variant variant) {
  std::unique_ptr<HttpRequest> request = requestPatch(http, requestPath, partial);
  if (request->stopped()) return tryStopped();
  AnswerShape shape;
  if (std::optional<TryEnd> refused = checkAnswer(*request, entry, partial, shape)) return *refused;

  platform::File file;
  ReceiveBuffers buffers;
  if (MaybeFailure failure = prepareReceiving(entry, partial, shape.total, file, buffers)) {
    request.reset();
    return fatalEnd(std::move(*failure));
  }
  const TryEnd received = receiveBody(http, *request, entry, partial, file, buffers, shape.total, variant);
  file.close();
  request.reset();
  if (received.kind != TryEnd::Done) return received;
  return putInPlace(entry, partial, buffers, shape.total, shape.append, variant);
}

// Whether the copy already under the local name is the patch: with a checksum
// in the list when its bytes have it, without one when it has the announced
// size (a HEAD asks for it). Shown as already downloaded when it is; SAME
// tells.
DownloadResult checkLocalCopy(HttpSession &http, const platform::GuardedFolder &game, const PatcherSettings &settings,
                              const PatchEntry &entry, Variant variant, bool &same) {
  same = false;
  const std::string &listPath = entry.listPath;
  const auto local = game.stat(entry.path);
  if (!local || local->type != platform::EntryType::File) return DownloadResult::done();
  std::uint64_t shownSize = local->size;
  if (!entry.sha256.empty()) {
    same = (!entry.size || *entry.size == local->size) && localChecksum(game, entry.path) == entry.sha256;
  } else {
    const std::string requestPath = std::string(settings.patchFolderPath) + listPath;
    ServerTries attempts(http, ServerPolicy::of(settings), Fetched::UncheckedPatch, "Failed to get " + listPath,
                         listPath);
    std::optional<std::uint32_t> length;
    while (!length && attempts.next()) {
      auto head = http.open("HEAD", requestPath);
      length = head->contentLength();
      if (head->stopped()) return DownloadResult::stopped();
      if (!length) attempts.failed(*head);
    }
    if (!length) return failedToGet(http, attempts, listPath);
    same = local->size == *length && (!entry.size || *entry.size == *length);
    shownSize = *length;
  }
  if (same) {
    setBarColours(variant);
    frontEnd().setProgressRange(0, 1);
    frontEnd().setProgressPosition(1);
    reportProgress(downloadEvent(ProgressEvent::Phase::Skipped, listPath, shownSize, shownSize),
                   "Status: Already downloaded %s...\r\nInfo: %.2f KB\r\nProgress: 100%%", listPath.c_str(),
                   kilobytes(static_cast<double>(shownSize)));
  }
  return DownloadResult::done();
}

// The bytes of an earlier, interrupted download of the same patch, in the
// workspace's folder of partial downloads (kept across runs), made ready as
// PARTIAL: one put aside with its bytes on disk (KEPT) is continued; one left
// unflushed only when the checksum checks it (a power cut may have lost its
// last bytes or left zeros in their place). Anything else under the
// partial's name, or a partial longer than the list's size, goes.
MaybeFailure preparePartial(const PatchEntry &entry, const std::string &kept, Partial &partial) {
  const platform::GuardedFolder &game = partial.game;
  const std::string &listPath = entry.listPath;
  if (const auto st = game.stat(kResumeFolderPath)) {
    // Whatever took the folder's name goes; a link is removed, never followed.
    if (st->type != platform::EntryType::Folder && !game.deleteFile(kResumeFolderPath))
      return failedToSave(errno, listPath, kResumeFolderPath);
  }
  if (!game.createFolders(kResumeFolderPath)) return failedToSave(errno, listPath, kResumeFolderPath);
  const auto usable = [&](const std::optional<platform::EntryStat> &st) {
    return st && st->type == platform::EntryType::File && (!entry.size || st->size <= *entry.size);
  };
  if (const auto st = game.stat(kept)) {
    if (!usable(st) || !game.rename(kept, partial.path, platform::CommitMode::Replace)) {
      if (!game.deleteTree(kept)) return failedToSave(errno, listPath, kept);
    }
  } else if (const auto left = game.stat(partial.path)) {
    if ((!usable(left) || entry.sha256.empty()) && !game.deleteTree(partial.path))
      return failedToSave(errno, listPath, partial.path);
  }
  partial.have = 0;
  if (const auto st = game.stat(partial.path)) partial.have = st->size;
  return std::nullopt;
}

} // namespace

DownloadResult downloadPatch(HttpSession &http, const platform::GuardedFolder &game, const PatcherSettings &settings,
                             const PatchEntry &entry, Variant variant) {
  const std::string &listPath = entry.listPath;
  bool same = false;
  if (DownloadResult checked = checkLocalCopy(http, game, settings, entry, variant, same);
      checked.outcome != DownloadOutcome::Done || same)
    return checked;
  if (http.stopRequested()) return DownloadResult::stopped();

  Partial partial{game, resumeFilePath(entry)};
  const std::string kept = keptPartialFilePath(entry);
  if (MaybeFailure failure = preparePartial(entry, kept, partial)) return DownloadResult::failed(std::move(*failure));
  // Given up in this run: flushed and put aside for the next one.
  const auto putAside = [&] { keepPartial(game, partial.path, kept); };

  const std::string requestPath = std::string(settings.patchFolderPath) + listPath;
  ServerTries attempts(http, ServerPolicy::of(settings),
                       entry.sha256.empty() ? Fetched::UncheckedPatch : Fetched::CheckedPatch,
                       "Failed to get " + listPath, listPath);
  TryEnd end;
  // Once a download has begun, its failure stays a failed download (fatal)
  // even when the tries after it find no server.
  bool begun = false;
  bool mismatch = false;
  std::uint64_t total = 0;
  while (attempts.next()) {
    end = downloadOnce(http, requestPath, entry, partial, variant);
    if (end.restart) {
      logError("Failed to download %s: %s; starting over\n", listPath.c_str(), end.reason.c_str());
      end = downloadOnce(http, requestPath, entry, partial, variant);
    }
    if (end.kind == TryEnd::Done) return DownloadResult::done();
    // The partial stays as it was written: the next run trusts it only
    // as far as the checksum checks it.
    if (end.kind == TryEnd::Fatal) return DownloadResult::failed(std::move(*end.fatal));
    if (end.kind == TryEnd::Stopped) {
      putAside();
      return DownloadResult::stopped();
    }
    if (end.kind == TryEnd::Broken) {
      begun = true;
      total = end.total;
    }
    mismatch = end.mismatch;
    attempts.setWhat((begun ? "Failed to download " : "Failed to get ") + listPath);
    attempts.failed(end.reason, end.transient, end.failure);
  }
  putAside();
  if (http.stopRequested()) return DownloadResult::stopped();
  if (!begun) return failedToGet(http, attempts, listPath);
  // The pauses showed their own texts: the download's failure again, with what is kept.
  if (end.kind != TryEnd::Broken) showDownloadFailed(variant, listPath, partial.have, partial.have, total, "-----");
  noteFailure("Failed to download " + listPath, attempts.lastReason());
  platform::setLastSystemError(mismatch ? EILSEQ : EIO);
  return DownloadResult::failed(failureOf(mismatch ? FailureReason::ChecksumMismatch : FailureReason::DownloadFailed,
                                          "Failed to download file."));
}
