/*
 * Shows a patch run on a console, as JSON objects one to a line or as plain text with a live
 * progress line, in a quiet style only the boxes, the errors and, on request, the last status.
 * Incoming texts are split into lines and their control characters replaced before printing.
 * Progress events go first into tally_, whose sums then shape the progress line, redrawn in place
 * on a terminal and printed sparingly to a pipe. The reporting calls that write lock mutex_
 * themselves, while the helpers below them expect it held and must not lock it again. What was
 * last printed, last logged and last drawn is remembered between calls to leave out repeats.
 */
#include "console/console_front_end.h"

#include "platform/terminal.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The length of the valid UTF-8 sequence at TEXT[AT] and its code point;
// 0 when the byte there starts none.
std::size_t utf8Sequence(const std::string &text, std::size_t at, std::uint32_t &codePoint) {
  // Read as unsigned, because where char is signed a byte from 0x80 up would be negative and pass
  // the test for ASCII below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  std::size_t length;
  // The smallest code point that needs this length. It exposes overlong forms: C0 AF decodes to
  // 0x2F, which is below 0x80, so it is refused.
  std::uint32_t min;
  if (first < 0x80) {
    codePoint = first;
    return 1;
  } else if ((first & 0xE0) == 0xC0) {
    length = 2, min = 0x80, codePoint = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, min = 0x800, codePoint = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, codePoint = first & 0x07;
  } else {
    // A continuation byte or 0xF8 and up. codePoint is not set here, so callers have to look at
    // the length before they use it.
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms, values beyond Unicode's last code point and the UTF-16 surrogates,
  // none of which is valid UTF-8.
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

// The C1 range counts too: C2 9B is valid UTF-8 for U+009B, which a terminal may take as the start
// of a control sequence.
bool isControl(std::uint32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// The lines of a status block (CR LF or LF between them).
std::vector<std::string> blockLines(const std::string &text) {
  // There is at least one line, an empty one for an empty text, and a line break at the end adds
  // an empty last line. printLines drops such lines, showMessageBox prints them.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// "Info:-----", "Progress: -": a part that holds nothing.
bool emptyPart(const std::string &line) {
  // With a colon, the part is empty when only spaces and dashes follow the first one, so "Info:"
  // alone is empty too. Without a colon only an empty line is, so a plain "-----" is still
  // printed.
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return line.empty();
  return line.find_first_not_of(" -", colon + 1) == std::string::npos;
}

// The tail of TEXT that fits in COLUMNS, after "..." when cut.
std::string fitTail(const std::string &text, std::size_t columns) {
  if (terminalColumns(text) <= columns) return text;
  // No room for a character after the three dots, so two columns give "..".
  if (columns <= 3) return std::string(columns, '.');
  // Code point starts, so that no sequence is cut in half.
  std::vector<std::size_t> starts;
  // A byte that starts no valid sequence counts as a character of its own, so the loop always
  // moves on.
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    std::uint32_t c;
    const std::size_t n = utf8Sequence(text, i, c);
    i += n ? n : 1;
  }
  // Tails are tried from the longest to the shortest, so the first that fits keeps the most text:
  // "abcdefghij" in 8 columns gives "...fghij".
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::string tail = text.substr(starts[k]);
    if (terminalColumns(tail) + 3 <= columns) return "..." + tail;
  }
  // Reached when not even the last character fits, such as a wide one in 4 columns: 3 dots and 2
  // columns make 5.
  return "...";
}

// The first COLUMNS columns of TEXT.
std::string fitHead(const std::string &text, std::size_t columns) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c;
    std::size_t n = utf8Sequence(text, i, c);
    if (!n) n = 1;
    const std::string piece = text.substr(i, n);
    // A wide character that would cross the limit is left out whole, so the result may be a column
    // short: two wide characters in 3 columns give only the first.
    if (terminalColumns(out + piece) > columns) break;
    out += piece;
    i += n;
  }
  return out;
}

} // namespace

// Drops a CR only where an LF follows: "a\r\nb\rc" becomes "a\nb\rc". Other control characters
// stay, so this does not replace printableText.
std::string statusTextForTerminal(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Puts one ? for each control character, even one of two bytes such as C2 85, so that a name or
// message cannot move the cursor or start an escape sequence. Line breaks and tabs are replaced as
// well, so a block has to be split into lines first.
std::string printableText(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c;
    const std::size_t n = utf8Sequence(text, i, c);
    if (n == 0) {
      // Not UTF-8 (an 8-bit code page's text): kept, but the C1 range could
      // still be read as controls by an 8-bit terminal.
      const unsigned char b = static_cast<unsigned char>(text[i]);
      out += b >= 0x80 && b <= 0x9F ? '?' : text[i];
      ++i;
    } else {
      if (isControl(c))
        out += '?';
      else
        out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// A byte outside valid UTF-8 and a control character each count as one column, which matches the
// single character printableText writes for them.
std::size_t terminalColumns(const std::string &text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c;
    const std::size_t n = utf8Sequence(text, i, c);
    // East Asian wide characters take two columns; counting every character
    // from U+1100 up as wide may overestimate, never underestimate.
    columns += n && c >= 0x1100 ? 2 : 1;
    i += n ? n : 1;
  }
  return columns;
}

std::string jsonString(const std::string &text) {
  std::string out = "\"";
  char escape[8];
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c;
    std::size_t n = utf8Sequence(text, i, c);
    if (n == 0) {
      c = static_cast<unsigned char>(text[i]); // Latin-1
      n = 1;
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

ConsoleFrontEnd::ConsoleFrontEnd() : ConsoleFrontEnd(Options{}) {}

ConsoleFrontEnd::ConsoleFrontEnd(Options options) : options_(std::move(options)) {
  // Set after options_, which now() reads. The clock holds this object's address, so tally_ must
  // not be used beyond the object's life.
  tally_ = RunProgress([this] { return now(); });
  if (options_.terminal) {
    terminal_ = *options_.terminal;
  } else {
    // A dumb terminal cannot erase a line, so it is treated like a pipe. A missing TERM does not
    // rule a terminal out.
    const char *term = std::getenv("TERM");
    terminal_ = platform::isTerminal(options_.out) && !(term && std::strcmp(term, "dumb") == 0);
  }
}

// Seconds from an arbitrary start, so only differences mean anything. The steady clock keeps the
// intervals right when the system time is changed.
double ConsoleFrontEnd::now() const {
  if (options_.clock) return options_.clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool ConsoleFrontEnd::onTerminal() const { return terminal_; }

// Flushed after each object, so that a program reading a pipe gets it at once. One object stays on
// one line because jsonString escapes the line breaks in its texts.
void ConsoleFrontEnd::emitJson(const std::string &object) {
  std::fputs(object.c_str(), options_.out);
  std::fputc('\n', options_.out);
  std::fflush(options_.out);
}

// The live line must be cleared before this, or the first line would be written over it and leave
// its end standing.
void ConsoleFrontEnd::printLines(const std::string &text) {
  for (const std::string &line : blockLines(text))
    if (!emptyPart(line)) std::fprintf(options_.out, "%s\n", printableText(line).c_str());
  std::fflush(options_.out);
}

// Writes no line break, so the cursor stays on the line. LINE must be narrower than the terminal,
// because a carriage return cannot go back over a wrapped line.
void ConsoleFrontEnd::drawLive(const std::string &line) {
  // Back to the line's start, the new text, then erase what an earlier,
  // longer text left to its right.
  std::fprintf(options_.out, "\r%s\x1b[K", line.c_str());
  std::fflush(options_.out);
  liveShown_ = true;
}

// Does nothing unless a live line stands, which also keeps escape sequences out of pipes, where
// none is ever drawn.
void ConsoleFrontEnd::clearLive() {
  if (!liveShown_) return;
  std::fputs("\r\x1b[K", options_.out);
  std::fflush(options_.out);
  liveShown_ = false;
}

void ConsoleFrontEnd::showStatusText(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.style == Style::Json) {
    emitJson("{\"event\":\"status\",\"text\":" + jsonString(text) + "}");
    return;
  }
  // Kept even in the quiet style, because finish may print it as the run's only status.
  lastStatus_ = text;
  if (options_.style == Style::Quiet) return;
  // The same block twice in a row is printed once; in JSON each one is sent.
  if (text == lastPrinted_) return;
  clearLive();
  printLines(text);
  lastPrinted_ = text;
}

namespace {

const char *kindName(ProgressEvent::Kind kind) {
  switch (kind) {
  case ProgressEvent::Kind::Download:
    return "download";
  case ProgressEvent::Kind::Extract:
    return "extract";
  case ProgressEvent::Kind::Repack:
    return "repack";
  case ProgressEvent::Kind::Plan:
    return "plan";
  case ProgressEvent::Kind::Wait:
    return "retry";
  }
  return "";
}

const char *phaseName(ProgressEvent::Phase phase) {
  switch (phase) {
  case ProgressEvent::Phase::Begin:
    return "begin";
  case ProgressEvent::Phase::Step:
    return "step";
  case ProgressEvent::Phase::End:
    return "end";
  case ProgressEvent::Phase::Skipped:
    return "skipped";
  case ProgressEvent::Phase::Failed:
    return "failed";
  }
  return "";
}

// Nothing to do counts as finished, which also avoids a division by zero. DONE is capped at TOTAL,
// and the result is rounded down, so 999 of 1000 is 99 and 100 appears only at the end. The
// product fits 64 bits for totals up to about 1.8e17.
int percentOf(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  return static_cast<int>((done < total ? done : total) * 100 / total);
}

// The text of a status block's first line.
std::string firstLine(const std::string &text) { return text.substr(0, text.find_first_of("\r\n")); }

} // namespace

// The same fields of the event mean different things by kind: total is the number of patches in a
// plan and of allowed retries in a pause, where done is the retry's number. A download step of 50
// of 200 bytes ends in "percent":25,"bytes":50,"total":200.
std::string ConsoleFrontEnd::jsonProgress(const ProgressEvent &e) const {
  std::string object = std::string("{\"event\":\"progress\",\"kind\":\"") + kindName(e.kind) + "\"";
  if (e.kind == ProgressEvent::Kind::Plan)
    return object + ",\"patches\":" + std::to_string(e.total) + ",\"bytes\":" + std::to_string(e.bytes) + "}";
  if (e.kind == ProgressEvent::Kind::Wait)
    return object + ",\"name\":" + jsonString(e.name) + ",\"retry\":" + std::to_string(e.done) +
           ",\"retries\":" + std::to_string(e.total) + ",\"text\":" + jsonString(e.text) + "}";
  object += std::string(",\"phase\":\"") + phaseName(e.phase) + "\",\"name\":" + jsonString(e.name);
  if (e.kind != ProgressEvent::Kind::Download) object += ",\"item\":" + jsonString(e.item);
  object += ",\"percent\":" + std::to_string(percentOf(e.done, e.total));
  object += e.kind == ProgressEvent::Kind::Download ? ",\"bytes\":" : ",\"done\":";
  object += std::to_string(e.done) + ",\"total\":" + std::to_string(e.total);
  if (!e.text.empty()) object += ",\"text\":" + jsonString(e.text);
  return object + "}";
}

void ConsoleFrontEnd::showProgress(const ProgressEvent &event) {
  using Kind = ProgressEvent::Kind;
  using Phase = ProgressEvent::Phase;
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before anything else and in each style, since the code below asks tally_ about the
  // state that includes this event.
  tally_.add(event);
  if (options_.style == Style::Json) {
    emitJson(jsonProgress(event));
    return;
  }
  // A box is compared with the last error entry only while no progress has come between them.
  lastEntry_.clear();
  switch (event.kind) {
  case Kind::Plan:
  case Kind::Wait:
    // A plan shows nothing; a pause was said by the error-log entry before it.
    return;
  case Kind::Download:
    if (event.phase == Phase::Begin) {
      // Its progress counts from when its reads start.
      if (!tally_.several()) startProgress(progressKeyOf(event), now());
      return;
    }
    // Forgetting the name lets a later download of the same name print its status line again.
    if (event.phase != Phase::Step) {
      // The end of a download (done, found in place, broken off) is a status.
      announced_.erase(event.name);
      if (event.text.empty()) return;
      lastStatus_ = event.text;
      if (options_.style == Style::Quiet || event.text == lastPrinted_) return;
      clearLive();
      printLines(event.text);
      lastPrinted_ = event.text;
      return;
    }
    // Step texts are not kept in lastStatus_, so the quiet style ends with a finished state and
    // not with a passing one.
    if (options_.style == Style::Quiet) return;
    // A download's status line is printed once; its progress goes to the
    // progress line.
    if (!event.text.empty() && announced_.insert(event.name).second) {
      clearLive();
      printLines(firstLine(event.text));
      // Only the first line was printed, so a later status with the same full text must not count
      // as a repeat.
      lastPrinted_.clear();
    }
    drawProgress(event);
    return;
  case Kind::Extract:
    if (event.phase == Phase::Begin) {
      lastStatus_ = event.text;
      if (options_.style == Style::Quiet || event.text.empty()) return;
      clearLive();
      printLines(event.text);
      lastPrinted_ = event.text;
      return;
    }
    // The other phases of an extraction only move the progress line, as a repack's do.
    [[fallthrough]];
  case Kind::Repack:
    if (options_.style != Style::Quiet) drawProgress(event);
    return;
  }
}

// Several downloads share one key, as they share one line; otherwise events that alternate between
// patches would restart the progress each time. The other keys begin with the kind's number, so
// they cannot equal "whole", and extracting a patch starts anew after downloading it.
std::string ConsoleFrontEnd::progressKeyOf(const ProgressEvent &event) const {
  if (event.kind == ProgressEvent::Kind::Download && tally_.several()) return "whole";
  return std::to_string(static_cast<int>(event.kind)) + "\n" + event.name;
}

// Does nothing for the key already in progress, so it can be called at each draw. For a new one,
// -1 is a percentage percentOf never gives, which makes the first draw happen at once, while a
// pipe has to wait from time T and 0 percent.
void ConsoleFrontEnd::startProgress(const std::string &key, double t) {
  if (key == progressKey_) return;
  progressKey_ = key;
  lastPipeLine_ = t;
  lastPipePercent_ = 0;
  lastDrawPercent_ = -1;
}

void ConsoleFrontEnd::drawProgress(const ProgressEvent &event) {
  const double t = now();
  const bool whole = event.kind == ProgressEvent::Kind::Download && tally_.several();
  startProgress(progressKeyOf(event), t);
  const int percent = whole ? tally_.whole().percent : percentOf(event.done, event.total);

  if (!onTerminal()) {
    // Both limits must be passed, to keep a log short. Counted from the start, 12 percent after 3
    // s prints nothing and 30 percent after 6 s prints a line; the next needs 40 percent and 11 s.
    // Quick work may print no line at all.
    if (percent - lastPipePercent_ >= 10 && t - lastPipeLine_ >= 5.0) {
      std::fprintf(options_.out, "%s\n", progressLine(event, std::string::npos).c_str());
      std::fflush(options_.out);
      lastPipePercent_ = percent;
      lastPipeLine_ = t;
    }
    return;
  }
  // Redrawn when the percentage moves, and at most ten times a second
  // otherwise (a GRF of many small entries).
  if (percent == lastDrawPercent_ && t - lastDraw_ < 0.1) return;
  int width = 0;
  // A width given by the options is taken as it is, and 0 or 1 draws nothing. Only the platform's
  // answer falls back to 80.
  if (options_.terminalWidth) {
    width = options_.terminalWidth();
  } else {
    // Asked anew every time, so that a resized terminal is followed at once.
    width = platform::terminalColumns(options_.out);
    if (width <= 0) width = 80;
  }
  lastDraw_ = t;
  lastDrawPercent_ = percent;
  // The last column is left free: a line that fills it wraps on some terminals.
  if (width <= 1) return;
  drawLive(progressLine(event, static_cast<std::size_t>(width - 1)));
}

std::string ConsoleFrontEnd::progressLine(const ProgressEvent &e, std::size_t maxColumns) const {
  std::string label, detail, speed, left;
  int percentValue = percentOf(e.done, e.total);
  if (e.kind == ProgressEvent::Kind::Download && tally_.several()) {
    const RunProgress::Whole w = tally_.whole();
    percentValue = w.percent;
    label = std::to_string(w.patchesDone) + " of " + std::to_string(w.patchesTotal) + " patches, " +
            std::to_string(w.active) + " at a time";
    detail = humanBytes(static_cast<double>(w.bytesDone));
    // The total is left out until it is known, and so are the speed and the time left when tally_
    // has no value for them.
    if (w.bytesTotalKnown) detail += " of " + humanBytes(static_cast<double>(w.bytesTotal));
    if (w.speed) speed = humanBytes(*w.speed) + "/s";
    if (w.secondsLeft) left = durationText(*w.secondsLeft) + " left";
  } else if (e.kind == ProgressEvent::Kind::Download) {
    // Control characters are replaced before the name is measured and cut, so that the width
    // worked out is that of the text drawn.
    label = printableText(e.name);
    detail = humanBytes(static_cast<double>(e.done)) + " of " + humanBytes(static_cast<double>(e.total));
    if (const auto one = tally_.download(e.name)) {
      if (one->speed) speed = humanBytes(*one->speed) + "/s";
      if (one->secondsLeft) left = durationText(*one->secondsLeft) + " left";
    }
  } else if (e.kind == ProgressEvent::Kind::Extract) {
    label = printableText(e.name);
    detail = std::to_string(e.done) + " of " + std::to_string(e.total) + " extracted";
  } else {
    label = "Repacking files";
    detail = std::to_string(e.done) + " of " + std::to_string(e.total);
  }
  char percent[16];
  // Padded to three digits, so that the parts to its right do not shift between 9, 10 and 100
  // percent.
  std::snprintf(percent, sizeof percent, "%3d%%", percentValue);

  // Builds the line from the parts as they are at the call, so clearing one below shortens the
  // next result. An extraction at 3 of 12 gives "a.rar   25%  3 of 12 extracted".
  const auto join = [&](const std::string &name) {
    std::string line = name + "  " + percent;
    for (const std::string *part : {&detail, &speed, &left})
      if (!part->empty()) line += "  " + *part;
    return line;
  };
  if (maxColumns == std::string::npos) return join(label);
  // Narrow terminals: the name gives way first down to half the line, then
  // time left, speed and sizes, then the rest of the name, then the percentage.
  std::string name = fitTail(label, std::max<std::size_t>(maxColumns / 2, 8));
  // With 20 columns, a name of 16 is first cut to 10. Adding 6 for the percentage and 19 for "3 of
  // 12 extracted" makes 35, so the detail goes and 16 columns remain.
  if (terminalColumns(join(name)) > maxColumns) left.clear();
  if (terminalColumns(join(name)) > maxColumns) speed.clear();
  if (terminalColumns(join(name)) > maxColumns) detail.clear();
  // The columns taken by all but the name, 6 once the details are gone. With 10 columns the name
  // gets 4, and with 6 or fewer none.
  const std::size_t rest = terminalColumns(join(""));
  if (terminalColumns(join(name)) > maxColumns) name = rest < maxColumns ? fitTail(label, maxColumns - rest) : "";
  // Cuts something only when the percentage part alone is too wide, that is below 6 columns.
  return fitHead(join(name), maxColumns);
}

// Never waits for input: the answer is OK in each style, even for a box that offers Cancel. The
// quiet style prints boxes too.
MessageAnswer ConsoleFrontEnd::showMessageBox(const MessageBoxRequest &request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string caption = request.caption.empty() ? "Message" : request.caption;
  if (options_.style == Style::Json) {
    const char *icon = request.icon == MessageIcon::Error         ? "error"
                       : request.icon == MessageIcon::Information ? "information"
                       : request.icon == MessageIcon::Warning     ? "warning"
                       : request.icon == MessageIcon::Question    ? "question"
                                                                  : "none";
    emitJson("{\"event\":\"box\",\"caption\":" + jsonString(caption) + ",\"text\":" + jsonString(request.text) +
             ",\"icon\":\"" + icon + "\",\"buttons\":\"" +
             (request.buttons == MessageButtons::OkCancel ? "ok-cancel" : "ok") + "\",\"default\":\"ok\"}");
    return MessageAnswer::Ok;
  }
  // A box that says only what the entry before it said, without its reason,
  // is not printed again.
  const bool repeats = !request.text.empty() && lastEntry_.compare(0, request.text.size(), request.text) == 0 &&
                       request.buttons == MessageButtons::Ok;
  // Only the first box after an entry can be dropped as its repeat. After the entry "Cannot open
  // a.rar: no such file", the box "Cannot open a.rar" is dropped, being the entry's beginning; a
  // box with more text than the entry is printed.
  lastEntry_.clear();
  if (repeats) return MessageAnswer::Ok;
  clearLive();
  // Output still buffered goes out before the box, so that the two streams keep their order on a
  // shared terminal.
  std::fflush(options_.out);
  // A box of several lines keeps them: each after the first is indented to
  // stand under the first line's text.
  const std::string head = "[" + printableText(caption) + "] ";
  const std::string indent(head.size(), ' ');
  const std::vector<std::string> lines = blockLines(request.text);
  for (std::size_t i = 0; i < lines.size(); ++i)
    std::fprintf(options_.err, "%s%s\n", i == 0 ? head.c_str() : indent.c_str(), printableText(lines[i]).c_str());
  std::fflush(options_.err);
  // OK is every box's default button.
  return MessageAnswer::Ok;
}

void ConsoleFrontEnd::showErrorLogEntry(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string entry = text;
  // Line breaks at the end are cut, because printableText would show them as question marks and a
  // box's text is compared with the entry.
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
    entry.pop_back();
  if (options_.style == Style::Json) {
    emitJson("{\"event\":\"error\",\"text\":" + jsonString(entry) + "}");
    return;
  }
  clearLive();
  std::fflush(options_.out);
  const std::string prefix = options_.programName.empty() ? "" : options_.programName + ": ";
  std::fprintf(options_.err, "%s%s\n", prefix.c_str(), printableText(entry).c_str());
  std::fflush(options_.err);
  // Kept without the program's name in front, since a box's text does not carry it.
  lastEntry_ = entry;
}

// Adds no program name and leaves lastEntry_ alone, so a box is not taken for a repeat of this
// text. TEXT should not end in a line break, which would be printed as a question mark.
void ConsoleFrontEnd::printError(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.style == Style::Json) {
    emitJson("{\"event\":\"error\",\"text\":" + jsonString(text) + "}");
    return;
  }
  clearLive();
  std::fflush(options_.out);
  std::fprintf(options_.err, "%s\n", printableText(text).c_str());
  std::fflush(options_.err);
}

// These three do nothing, as the progress line is driven by showProgress alone.
void ConsoleFrontEnd::setProgressColours(Rgb, Rgb) {}
void ConsoleFrontEnd::setProgressRange(int, int) {}
void ConsoleFrontEnd::setProgressPosition(int) {}

// No guide character without a window: its scenes show nothing and take no time.
void ConsoleFrontEnd::playGuideScene(int) {}

// RESULT appears only in JSON. In the quiet style the last status is printed here if SHOWRESULT
// asks for it; otherwise only the live line is removed, so that the shell's prompt starts on a
// clean line.
void ConsoleFrontEnd::finish(int exitStatus, const std::string &result, bool showResult) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.style == Style::Json) {
    emitJson("{\"event\":\"end\",\"exit\":" + std::to_string(exitStatus) + ",\"result\":" + jsonString(result) + "}");
    return;
  }
  clearLive();
  if (options_.style == Style::Quiet && showResult && !lastStatus_.empty()) printLines(lastStatus_);
  std::fflush(options_.out);
}

// Does not return. A fatalExitStatus in the options takes the place of EXITCODE, both in the
// closing JSON object and as the status of the process.
void ConsoleFrontEnd::endProcess(int exitCode) {
  const int status = options_.fatalExitStatus ? *options_.fatalExitStatus : exitCode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.style == Style::Json)
      emitJson("{\"event\":\"end\",\"exit\":" + std::to_string(status) + ",\"result\":\"fatal\"}");
    else
      clearLive();
  }
  // _Exit runs no destructors or exit handlers and need not flush the streams, so buffered output
  // would be lost without these calls.
  std::fflush(options_.out);
  std::fflush(options_.err);
  std::_Exit(status);
}
