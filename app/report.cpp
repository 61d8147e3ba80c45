#include "app/report.h"

#include "app/front_end.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

const char *const kErrorLogPath = "patcher\\error.log";

std::string failureDetail(int code, const std::string &path) {
  const int saved = platform::lastSystemError();
  std::string full = platform::nativePath(path);
  if (!platform::isAbsolutePath(full)) {
    const std::string folder = platform::currentFolder();
    full = folder.empty() ? full : folder + (folder.back() == '/' || folder.back() == '\\' ? "" : "/") + full;
  }
  std::string text = "\n" + platform::systemErrorText(code) + ": " + full;
  platform::setLastSystemError(saved);
  return text;
}

namespace {

std::mutex logMutex;

// One open, write and close per entry; the mutex keeps two threads' entries
// apart. Text mode: every LF is stored as CR LF.
void appendToErrorLog(const char *text) {
  std::string stored;
  for (const char *p = text; *p; ++p) {
    if (*p == '\n') stored += '\r';
    stored += *p;
  }
  std::lock_guard<std::mutex> lock(logMutex);
  const int saved = platform::lastSystemError();
  // Below the game folder, never through a link.
  // A full disk: the log is a help, never a reason to stop.
  platform::File log = platform::GuardedFolder::current().openForAppending(kErrorLogPath);
  if (log.valid()) log.write(stored.data(), stored.size());
  platform::setLastSystemError(saved);
}

} // namespace

void setStatusText(const char *format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  frontEnd().showStatusText(buffer);
}

void reportProgress(ProgressEvent event, const char *format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  event.text = buffer;
  frontEnd().showProgress(event);
}

void logError(const char *format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  appendToErrorLog(buffer);
  // A fatal report may follow with the caller's error code: keep it.
  const int saved = platform::lastSystemError();
  frontEnd().showErrorLogEntry(buffer);
  platform::setLastSystemError(saved);
}

void reportError(int fatal, const char *format, ...) {
  const int code = platform::lastSystemError();
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);

  MessageBoxRequest box;
  box.text = buffer;
  box.caption = "Error";
  box.icon = MessageIcon::Error;
  frontEnd().showMessageBox(box);

  // The message is written as text, never used as a format again.
  appendToErrorLog((std::string(buffer) + "\n").c_str());
  if (fatal) frontEnd().endProcess(code);
}
