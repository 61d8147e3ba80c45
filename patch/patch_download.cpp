#include "patch/patch_download.h"

#include "app/front_end.h"
#include "app/report.h"
#include "platform/file_ops.h"
#include "platform/http_client.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

const Rgb kProgressBarColour{250, 152, 9};
const Rgb kProgressBackgroundColour{2, 2, 2};

namespace {

// The full build's bar has its own colours, sent before each change; the
// Classic build's keeps the system's.
void setBarColours(Variant variant) {
  if (variant != Variant::Classic) frontEnd().setProgressColours(kProgressBarColour, kProgressBackgroundColour);
}

// The patch file being written; closed on every way out.
class OutputFile {
public:
  explicit OutputFile(int fd) : fd_(fd) {}
  ~OutputFile() { close(); }
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  bool write(const char *data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

// One read of up to N bytes into BUFFER, written to FILE as it arrives, so
// that the network and the disk work side by side (a large chunk read whole
// and then written would leave each idle half the time). Not ok when the read
// or a write failed; bytes counts what was received.
HttpRequest::ReadResult readAndWrite(HttpRequest &request, OutputFile &file, char *buffer, size_t n) {
  constexpr size_t kPiece = 256 * 1024;
  HttpRequest::ReadResult result;
  while (result.bytes < n) {
    const size_t want = std::min(kPiece, n - result.bytes);
    const HttpRequest::ReadResult got = request.read(buffer + result.bytes, want);
    if (got.bytes > 0 && !file.write(buffer + result.bytes, got.bytes)) {
      result.ok = false;
      result.bytes += got.bytes;
      return result;
    }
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

DownloadOutcome failedToGet(const HttpRequest &request, const std::string &listPath) {
  if (request.stopped()) return DownloadOutcome::Stopped;
  noteFailure("Failed to get " + listPath, request.failureReason());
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
  auto request = http.open("GET", settings.patchListPath);
  std::optional<std::uint32_t> length = request->contentLength();
  if (request->stopped()) return DownloadOutcome::Stopped;
  if (!length) {
    noteFailure(what, request->failureReason());
  } else if (*length > kPatchListLimit) {
    noteFailure(what, "announced as " + std::to_string(*length) + " bytes, more than the " +
                          std::to_string(kPatchListLimit >> 20) + " MiB a patch list may have");
    length.reset();
  } else if (!readWhole(*request, *length, text)) {
    // A list cut short would be parsed as a different list: it counts as not received.
    if (request->stopped()) return DownloadOutcome::Stopped;
    noteFailure(what, request->failed() ? request->failureReason() : "body shorter than announced");
    length.reset();
  }
  if (!length) {
    request.reset();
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

DownloadOutcome downloadPatch(HttpSession &http, const PatcherSettings &settings, const std::string &listPath,
                              const std::string &localName, Variant variant) {
  const char *p = listPath.c_str();
  const std::string requestPath = std::string(settings.patchFolderPath) + listPath;
  const std::string localFile = platform::nativePath(localName);

  // A copy of the announced size is not fetched again.
  if (const auto localSize = platform::fileSize(localFile)) {
    auto head = http.open("HEAD", requestPath);
    const auto length = head->contentLength();
    if (!length) return failedToGet(*head, listPath);
    head.reset();
    if (*localSize == *length) {
      setBarColours(variant);
      frontEnd().setProgressRange(0, 1);
      frontEnd().setProgressPosition(1);
      setStatusText("Status: Already downloaded %s...\r\nInfo: %.2f KB\r\nProgress: 100%%", p, kilobytes(*length));
      return DownloadOutcome::Done;
    }
  }
  if (http.stopRequested()) return DownloadOutcome::Stopped;

  auto request = http.open("GET", requestPath);
  const auto announced = request->contentLength();
  if (!announced) return failedToGet(*request, listPath);
  const std::uint32_t length = *announced;

  const int fd = ::open(localFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int code = errno;
    request.reset();
    platform::setLastSystemError(code);
    reportError(1, "Failed to save patch file: %s (CreateFile, GetLastError: %d)", p, code);
  }
  OutputFile file(fd);

  // The receive buffer: a hundredth of the patch, at least 100 bytes.
  const size_t chunk = length / 100;
  const size_t bufferSize = chunk > 100 ? chunk : 100;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize]);
  if (!buffer) {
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
    const HttpRequest::ReadResult got = readAndWrite(*request, file, buffer.get(), chunk);
    if (request->stopped()) return DownloadOutcome::Stopped;
    if (!got.ok) {
      const int code = platform::lastSystemError();
      noteFailure("Failed to download " + listPath, downloadFailureReason(*request, code));
      buffer.reset();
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
  const HttpRequest::ReadResult got = readAndWrite(*request, file, buffer.get(), static_cast<size_t>(rest));
  if (request->stopped()) return DownloadOutcome::Stopped;
  total += got.bytes;
  if (!got.ok || total != length) {
    const int code = platform::lastSystemError();
    noteFailure("Failed to download " + listPath, downloadFailureReason(*request, got.ok ? 0 : code));
    buffer.reset();
    file.close();
    request.reset();
    frontEnd().setProgressPosition(0);
    setStatusText("Status: Failed to download %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: -", p,
                  kilobytes(static_cast<double>(total)), kilobytes(length));
    platform::setLastSystemError(code);
    reportError(1, "Failed to download file.");
  }
  setStatusText("Status: Downloaded %s...\r\nInfo: %.2f KB\r\nProgress:-----", p,
                kilobytes(static_cast<double>(total)));
  return DownloadOutcome::Done;
}
