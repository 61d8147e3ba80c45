/*
 * Turns three-part status texts into plain lines, a progress line rewritten in place, or JSON
 * events. showStatusText is the hub: it splits a block, recognises progress by its exact wording
 * and passes it to emitJson or to showProgress, which limits how often progressLine's result is
 * written. Exact byte counts come ahead of the text: setProgressRange marks a start,
 * showDownloadProgress stores the counts, and the next download text uses them up. Public methods
 * that touch shared state lock mutex_, which is not recursive, so the private helpers run with it
 * held and must not lock it again.
 */
#include "app/console_front_end.h"

#include "platform/terminal.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The length of the valid UTF-8 sequence at TEXT[AT] and its code point;
// 0 when the byte there starts none.
std::size_t utf8Sequence(const std::string &text, std::size_t at, std::uint32_t &codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  std::size_t length;
  // The smallest code point that needs this many bytes. Anything below it is an overlong form and
  // is refused at the end: C0 80 decodes to 0, below 0x80.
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
    // CODEPOINT keeps its old value here and is half built on the later failures, so callers may
    // use it only when the length is not 0.
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
  }
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

// Takes decoded code points: in UTF-8 the C1 range arrives as two bytes (C2 80 to C2 9F). A single
// raw byte of that range is dealt with separately in printableText.
bool isControl(std::uint32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// The lines of a status block (CR LF or LF between them).
std::vector<std::string> blockLines(const std::string &text) {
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
  const std::size_t colon = line.find(':');
  // Without a colon only an empty line counts, so a bare line of dashes is still printed.
  if (colon == std::string::npos) return line.empty();
  return line.find_first_not_of(" -", colon + 1) == std::string::npos;
}

bool startsWith(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool endsWith(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// "A of B" followed by SUFFIX exactly, as two unsigned numbers.
bool parseCount(const std::string &s, const char *suffix, std::uint64_t &a, std::uint64_t &b) {
  // %n stores how many characters the two numbers took, so that the rest can be compared whole: "3
  // of 40 extracted" gives USED 7 and leaves " extracted".
  int used = 0;
  if (std::sscanf(s.c_str(), "%" SCNu64 " of %" SCNu64 "%n", &a, &b, &used) != 2) return false;
  return s.compare(static_cast<std::size_t>(used), std::string::npos, suffix) == 0;
}

std::string formatDuration(double seconds) {
  // Rounded to whole seconds before it is split, so that the fields carry: 59.6 prints "1:00" and
  // 3725.4 prints "1:02:05".
  const long s = static_cast<long>(seconds + 0.5);
  char buffer[32];
  if (s >= 3600)
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
  return buffer;
}

// The tail of TEXT that fits in COLUMNS, after "..." when cut.
std::string fitTail(const std::string &text, std::size_t columns) {
  if (terminalColumns(text) <= columns) return text;
  if (columns <= 3) return std::string(columns, '.');
  // Code point starts, so that no sequence is cut in half.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    std::uint32_t c;
    const std::size_t n = utf8Sequence(text, i, c);
    i += n ? n : 1;
  }
  // Starts run from the left, so the first tail that fits is the longest: "abcdefgh" in 6 columns
  // gives "...fgh". None fits when even the last character is too wide, as a two-column one is in
  // 4 columns.
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::string tail = text.substr(starts[k]);
    if (terminalColumns(tail) + 3 <= columns) return "..." + tail;
  }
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
    // A two-column character that would cross the limit is left out whole, so the result may end
    // one column short.
    if (terminalColumns(out + piece) > columns) break;
    out += piece;
    i += n;
  }
  return out;
}

} // namespace

std::string statusTextForTerminal(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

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
      // Replaced as a whole character, so a two-byte C1 control becomes one '?', not two.
      if (isControl(c))
        out += '?';
      else
        out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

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

std::string humanBytes(double bytes) {
  char buffer[48];
  // KB is the smallest unit: 0 gives "0.00 KB", 1536 gives "1.50 KB". The unit is chosen before
  // rounding, so a value one byte under 1 MB reads "1024.00 KB".
  if (bytes < 1024.0 * 1024.0)
    std::snprintf(buffer, sizeof buffer, "%.2f KB", bytes / 1024.0);
  else if (bytes < 1024.0 * 1024.0 * 1024.0)
    std::snprintf(buffer, sizeof buffer, "%.2f MB", bytes / (1024.0 * 1024.0));
  else
    std::snprintf(buffer, sizeof buffer, "%.2f GB", bytes / (1024.0 * 1024.0 * 1024.0));
  return buffer;
}

ConsoleFrontEnd::ConsoleFrontEnd() : ConsoleFrontEnd(Options{}) {}

ConsoleFrontEnd::ConsoleFrontEnd(Options options) : options_(std::move(options)) {
  if (options_.terminal) {
    terminal_ = *options_.terminal;
  } else {
    // Settled once, at construction. An unset TERM does not count against a terminal; only the
    // exact value "dumb" does.
    const char *term = std::getenv("TERM");
    terminal_ = platform::isTerminal(options_.out) && !(term && std::strcmp(term, "dumb") == 0);
  }
}

double ConsoleFrontEnd::now() const {
  if (options_.clock) return options_.clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool ConsoleFrontEnd::onTerminal() const { return terminal_; }

void ConsoleFrontEnd::emitJson(const std::string &object) {
  std::fputs(object.c_str(), options_.out);
  std::fputc('\n', options_.out);
  // Flushed after each object, so that a program reading the pipe gets an event when it happens,
  // not when the buffer fills.
  std::fflush(options_.out);
}

void ConsoleFrontEnd::printLines(const std::string &text) {
  for (const std::string &line : blockLines(text))
    if (!emptyPart(line)) std::fprintf(options_.out, "%s\n", printableText(line).c_str());
  std::fflush(options_.out);
}

// Called by showProgress only on a terminal, which keeps the escape sequences out of files and
// pipes. No newline is written, so without the flush a line-buffered stream would hold the text
// back.
void ConsoleFrontEnd::drawLive(const std::string &line) {
  // Back to the line's start, the new text, then erase what an earlier,
  // longer text left to its right.
  std::fprintf(options_.out, "\r%s\x1b[K", line.c_str());
  std::fflush(options_.out);
  liveShown_ = true;
}

void ConsoleFrontEnd::clearLive() {
  if (!liveShown_) return;
  std::fputs("\r\x1b[K", options_.out);
  std::fflush(options_.out);
  liveShown_ = false;
}

// First matches the block against the progress forms, then hands the outcome to the style. The
// extraction form is tried last because its status line may hold any entry name before the dots; a
// block that matches none is a plain status.
void ConsoleFrontEnd::showStatusText(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<std::string> lines = blockLines(text);
  const std::string status = lines.size() > 0 ? lines[0] : "";
  const std::string info = lines.size() > 1 ? lines[1] : "";
  const std::string progressPart = lines.size() > 2 ? lines[2] : "";

  // The status texts that report progress, in their fixed forms.
  std::optional<Progress> progress;
  int percent = 0;
  std::uint64_t a = 0, b = 0;
  if (startsWith(status, "Status: Downloading ") && endsWith(status, "...") &&
      std::sscanf(progressPart.c_str(), "Progress: %d%%", &percent) == 1) {
    Progress p;
    p.kind = Progress::Kind::Download;
    // 20 is the length of "Status: Downloading ", and 23 adds the three dots: "Status: Downloading
    // a.gpf..." has 28 characters, so 5 are taken from position 20.
    p.name = status.substr(20, status.size() - 23);
    p.percent = percent;
    double doneKb = 0, totalKb = 0;
    // The exact counts win over the text's KB figures, which serve when no counts wait for this
    // name. With neither, both numbers stay 0.
    if (downloadKnown_ && downloadName_ == p.name) {
      p.done = downloadReceived_;
      p.total = downloadTotal_;
    } else if (std::sscanf(info.c_str(), "Info: %lf KB of %lf KB", &doneKb, &totalKb) == 2) {
      p.done = static_cast<std::uint64_t>(doneKb * 1024.0 + 0.5);
      p.total = static_cast<std::uint64_t>(totalKb * 1024.0 + 0.5);
    }
    // The counts serve one text only, even when they were for another name; kept, they would hide
    // the newer figures of later texts.
    downloadKnown_ = false;
    progress = p;
  } else if (startsWith(status, "Status: Repacking files... / From ") && startsWith(progressPart, "Progress: ") &&
             parseCount(progressPart.substr(10), "", a, b)) {
    Progress p;
    p.kind = Progress::Kind::Repack;
    p.name = status.substr(35);
    p.item = startsWith(info, "Info: ") ? info.substr(6) : info;
    p.done = a;
    p.total = b;
    progress = p;
  } else if (startsWith(status, "Status: ") && endsWith(status, "...") && startsWith(info, "Info: ") &&
             parseCount(info.substr(6), " extracted", a, b)) {
    // The extraction counts from 0 for the first entry extracted: the
    // entries done are one more.
    Progress p;
    p.kind = Progress::Kind::Extract;
    p.name = extracting_;
    p.item = status.substr(8, status.size() - 11);
    // "0 of 40 extracted" gives 1 and "40 of 40 extracted" stays 40, so the count never passes the
    // total.
    p.done = a + 1 <= b ? a + 1 : b;
    p.total = b;
    progress = p;
  }
  // These forms get their percentage from the counts, rounded down: 1 of 40 gives 2. A total of 0
  // counts as finished, which also avoids dividing by it.
  if (progress && progress->kind != Progress::Kind::Download)
    progress->percent = progress->total ? static_cast<int>(progress->done * 100 / progress->total) : 100;
  if (!progress && startsWith(status, "Status: Extracting ") && endsWith(status, "..."))
    extracting_ = status.substr(19, status.size() - 22);

  // Json gets repeated texts too, each with its raw block in "text"; printStatus and drawProgress
  // have no effect on it.
  if (options_.style == Style::Json) {
    if (!progress) {
      emitJson("{\"event\":\"status\",\"text\":" + jsonString(text) + "}");
      return;
    }
    const Progress &p = *progress;
    std::string object = "{\"event\":\"progress\",\"kind\":";
    object += p.kind == Progress::Kind::Download  ? "\"download\""
              : p.kind == Progress::Kind::Extract ? "\"extract\""
                                                  : "\"repack\"";
    object += ",\"name\":" + jsonString(p.name);
    if (p.kind != Progress::Kind::Download) object += ",\"item\":" + jsonString(p.item);
    object += ",\"percent\":" + std::to_string(p.percent);
    object += p.kind == Progress::Kind::Download ? ",\"bytes\":" : ",\"done\":";
    object += std::to_string(p.done) + ",\"total\":" + std::to_string(p.total);
    object += ",\"text\":" + jsonString(text) + "}";
    emitJson(object);
    return;
  }
  // Must be set before Quiet returns, because finish prints it as that style's result. Progress
  // texts are left out, so the result is not a half-way mark.
  if (!progress) lastStatus_ = text;
  if (options_.style == Style::Quiet) return;

  if (progress) {
    // A download's status line is printed once; its progress goes to the
    // progress line.
    if (progress->kind == Progress::Kind::Download && options_.printStatus && status != lastPrintedStatusLine_) {
      clearLive();
      printLines(status);
      lastPrintedStatusLine_ = status;
      lastPrinted_ = status;
    }
    if (options_.drawProgress) showProgress(*progress, text);
    return;
  }
  // Compared with the last printed text only, so a text can appear again once another has been
  // printed in between.
  if (!options_.printStatus || text == lastPrinted_) return;
  clearLive();
  printLines(text);
  lastPrinted_ = text;
  // Lets a download whose first line was just printed here go on to its percentages without
  // printing that line again.
  lastPrintedStatusLine_ = status;
}

void ConsoleFrontEnd::showProgress(const Progress &p, const std::string &) {
  const double t = now();
  // Kind and name together identify one run of progress; a change in either restarts the times,
  // percentages and speed samples.
  const std::string key = std::to_string(static_cast<int>(p.kind)) + "\n" + p.name;
  if (key != progressKey_) {
    progressKey_ = key;
    // A download starts when its bar's range is set, just before its reads.
    progressStart_ = p.kind == Progress::Kind::Download && t - rangeTime_ < 60 ? rangeTime_ : t;
    // Counted from the start, so the first plain line comes after 5 s at the earliest. The -1
    // below equals no real percentage, so the first live drawing is not held back.
    lastPipeLine_ = progressStart_;
    lastPipePercent_ = 0;
    lastDrawPercent_ = -1;
    samples_.clear();
    // The opening sample lets even the first text give a speed. For a resumed download it holds
    // the bytes already there: from 5 MB to 6 MB in 2 s counts as 1 MB, not 6.
    if (p.kind == Progress::Kind::Download)
      samples_.push_back({progressStart_, p.name == startName_ ? startBytes_ : 0});
  }
  if (p.kind == Progress::Kind::Download) {
    // The front sample goes while the one after it is at least 5 s old. With samples at 0, 2, 6
    // and 7 s, the one at 0 goes and the speed covers 2 to 7.
    samples_.push_back({t, p.done});
    // Speed over the last 5 s, at least the two newest samples.
    while (samples_.size() > 2 && t - samples_[1].time >= 5.0)
      samples_.pop_front();
  }

  if (!onTerminal()) {
    // After a line for 20 % at 12 s, 34 % at 15 s prints nothing but 38 % at 17 s does. A run
    // shorter than 5 s prints no progress line.
    if (p.percent - lastPipePercent_ >= 10 && t - lastPipeLine_ >= 5.0) {
      std::fprintf(options_.out, "%s\n", progressLine(p, t, std::string::npos).c_str());
      std::fflush(options_.out);
      lastPipePercent_ = p.percent;
      lastPipeLine_ = t;
    }
    return;
  }
  // Redrawn when the percentage moves, and at most ten times a second
  // otherwise (a GRF of many small entries).
  if (p.percent == lastDrawPercent_ && t - lastDraw_ < 0.1) return;
  int width = 0;
  if (options_.terminalWidth) {
    width = options_.terminalWidth();
  } else {
    // Asked anew every time, so that a resized terminal is followed at once.
    width = platform::terminalColumns(options_.out);
    if (width <= 0) width = 80;
  }
  lastDraw_ = t;
  lastDrawPercent_ = p.percent;
  // The last column is left free: a line that fills it wraps on some terminals.
  if (width <= 1) return;
  drawLive(progressLine(p, t, static_cast<std::size_t>(width - 1)));
}

// Joins name, percentage, amounts, speed and time left, skipping empty parts. npos as MAXCOLUMNS
// means no limit, as for plain lines; otherwise parts are shortened or dropped until the line
// fits.
std::string ConsoleFrontEnd::progressLine(const Progress &p, double t, std::size_t maxColumns) const {
  std::string label, detail, speed, left;
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", p.percent);
  if (p.kind == Progress::Kind::Download) {
    label = printableText(p.name);
    detail = humanBytes(static_cast<double>(p.done)) + " of " + humanBytes(static_cast<double>(p.total));
    if (samples_.size() >= 2) {
      const Sample &first = samples_.front(), &last = samples_.back();
      const double span = last.time - first.time;
      // A very short span would give a wildly jumping rate, and a byte count that went back would
      // wrap in the unsigned subtraction; in both cases speed and time left stay empty.
      if (span >= 0.2 && last.bytes >= first.bytes) {
        const double rate = static_cast<double>(last.bytes - first.bytes) / span;
        speed = humanBytes(rate) + "/s";
        if (rate > 0 && p.total >= p.done) {
          const double seconds = static_cast<double>(p.total - p.done) / rate;
          // 3 MB to go at 512 KB/s is 6 s, shown as "0:06 left". The limit also keeps
          // formatDuration's conversion to long in range.
          if (seconds < 100.0 * 3600.0) left = formatDuration(seconds) + " left";
        }
      }
    }
    (void)t;
  } else if (p.kind == Progress::Kind::Extract) {
    label = printableText(p.name);
    detail = std::to_string(p.done) + " of " + std::to_string(p.total) + " extracted";
  } else {
    label = "Repacking files";
    detail = std::to_string(p.done) + " of " + std::to_string(p.total);
  }

  // Captures the parts by reference, so clearing one of them below shortens the line of the next
  // call.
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
  if (terminalColumns(join(name)) > maxColumns) left.clear();
  if (terminalColumns(join(name)) > maxColumns) speed.clear();
  if (terminalColumns(join(name)) > maxColumns) detail.clear();
  // The width without the name. When the next line needs it, only two spaces and a percentage such
  // as " 42%" remain, 6 columns. In a 10-column line an 8-column name makes 14, so the name is cut
  // to 4.
  const std::size_t rest = terminalColumns(join(""));
  if (terminalColumns(join(name)) > maxColumns) name = rest < maxColumns ? fitTail(label, maxColumns - rest) : "";
  return fitHead(join(name), maxColumns);
}

// Reads no input: OK is returned at once in every style, so an unattended run does not stop here.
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
  clearLive();
  // Flushed before anything goes to ERR, so that the two keep their order on a shared terminal.
  // clearLive flushes only when there was a line to clear.
  std::fflush(options_.out);
  std::fprintf(options_.err, "[%s] %s\n", printableText(caption).c_str(), printableText(request.text).c_str());
  std::fflush(options_.err);
  // OK is every box's default button.
  return MessageAnswer::Ok;
}

void ConsoleFrontEnd::showErrorLogEntry(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string entry = text;
  // The format adds its own newline, and printableText would turn trailing line ends into '?'.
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
}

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

void ConsoleFrontEnd::setProgressColours(Rgb, Rgb) {}

// Opens the record of a new download: the time becomes its start in showProgress, and the next
// showDownloadProgress call supplies its starting bytes. The old name is cleared so that no
// earlier start is taken for this one.
void ConsoleFrontEnd::setProgressRange(int low, int high) {
  std::lock_guard<std::mutex> lock(mutex_);
  low_ = low;
  high_ = high;
  rangeTime_ = now();
  awaitingStart_ = true;
  startName_.clear();
  startBytes_ = 0;
}

void ConsoleFrontEnd::setProgressPosition(int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  position_ = position;
}

// Prints nothing itself; the counts wait for the next download status text, so this call has to
// come before that text.
void ConsoleFrontEnd::showDownloadProgress(const std::string &name, std::uint64_t received, std::uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (awaitingStart_) {
    awaitingStart_ = false;
    startName_ = name;
    startBytes_ = received;
  }
  downloadName_ = name;
  downloadReceived_ = received;
  downloadTotal_ = total;
  downloadKnown_ = true;
}

// No guide character without a window: its scenes show nothing and take no time.
void ConsoleFrontEnd::playGuideScene(int) {}

// Does not end the process. EXITSTATUS and RESULT go only into the Json event, and SHOWRESULT
// matters only in Quiet.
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

// Does not go through finish: Quiet prints no last status here, and Json reports "fatal". A caller
// that already holds mutex_ would block.
void ConsoleFrontEnd::endProcess(int exitCode) {
  const int status = options_.fatalExitStatus ? *options_.fatalExitStatus : exitCode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.style == Style::Json)
      emitJson("{\"event\":\"end\",\"exit\":" + std::to_string(status) + ",\"result\":\"fatal\"}");
    else
      clearLive();
  }
  // _Exit runs no destructors or exit handlers and need not flush streams, so text still buffered
  // could be lost without these calls.
  std::fflush(options_.out);
  std::fflush(options_.err);
  std::_Exit(status);
}
