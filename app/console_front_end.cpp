#include "app/console_front_end.h"

#include "app/guide_scenes.h"

#include <cstdio>
#include <unistd.h>

ConsoleFrontEnd::ConsoleFrontEnd() : ConsoleFrontEnd(Options{}) {}
ConsoleFrontEnd::ConsoleFrontEnd(Options options) : options_(options) {}

std::string statusTextForTerminal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void ConsoleFrontEnd::showStatusText(const std::string& text) {
  if (!options_.printStatus) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (barShown_) std::fputc('\n', stdout);
  barShown_ = false;
  std::fprintf(stdout, "%s\n", statusTextForTerminal(text).c_str());
  std::fflush(stdout);
}

MessageAnswer ConsoleFrontEnd::showMessageBox(const MessageBoxRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fflush(stdout);
  const std::string caption = request.caption.empty() ? "Message" : request.caption;
  std::fprintf(stderr, "[%s] %s\n", caption.c_str(), request.text.c_str());
  std::fflush(stderr);
  return MessageAnswer::Ok;
}

void ConsoleFrontEnd::setProgressColours(Rgb, Rgb) {}

void ConsoleFrontEnd::setProgressRange(int low, int high) {
  std::lock_guard<std::mutex> lock(mutex_);
  low_ = low;
  high_ = high;
}

void ConsoleFrontEnd::setProgressPosition(int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  position_ = position;
  drawBar();
}

void ConsoleFrontEnd::drawBar() {
  if (!options_.drawProgress || !::isatty(STDOUT_FILENO)) return;
  const int span = high_ > low_ ? high_ - low_ : 1;
  int filled = (position_ - low_) * 40 / span;
  if (filled < 0) filled = 0;
  if (filled > 40) filled = 40;
  std::fprintf(stdout, "\r[%s%s] %d/%d", std::string(filled, '#').c_str(),
               std::string(40 - filled, '.').c_str(), position_ - low_, span);
  std::fflush(stdout);
  barShown_ = true;
}

// A terminal has no guide character: the scene's failure box is printed and
// the caller goes on at once.
void ConsoleFrontEnd::playGuideScene(int event) { playHeadlessGuideScene(event); }

void ConsoleFrontEnd::endProcess(int exitCode) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(options_.fatalExitStatus ? *options_.fatalExitStatus : exitCode);
}
