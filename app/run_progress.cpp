/*
 * Turns download events into running sums and short windows of timed samples, from which
 * percentages, speeds and times left are worked out on demand. State changes only in add(), which
 * updates one patch's record and then carries the difference into the run's sums, so whole() need
 * not walk the patches. Speeds use the bytes received during the run, while percentages use the
 * bytes done, which include those kept from earlier. The text functions at the end put the figures
 * into status lines parted by CR LF.
 */
#include "app/run_progress.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// The speed is taken over this many seconds of the newest samples.
constexpr double kSpeedWindow = 5.0;

// Text without CR LF gives one line, and a trailing CR LF gives an empty last one, so joining the
// lines again restores the text exactly.
std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

// The same 1023-character limit that setStatusText's buffer sets.
std::string cut(std::string text) {
  if (text.size() > 1023) text.resize(1023);
  return text;
}

} // namespace

std::string humanBytes(double bytes) {
  char buffer[48];
  if (bytes < 1024.0 * 1024.0)
    std::snprintf(buffer, sizeof buffer, "%.2f KB", bytes / 1024.0);
  else if (bytes < 1024.0 * 1024.0 * 1024.0)
    std::snprintf(buffer, sizeof buffer, "%.2f MB", bytes / (1024.0 * 1024.0));
  else
    std::snprintf(buffer, sizeof buffer, "%.2f GB", bytes / (1024.0 * 1024.0 * 1024.0));
  return buffer;
}

std::string durationText(double seconds) {
  // Rounded before it is split, so 59.6 seconds reads "1:00" and not "0:60".
  const long s = static_cast<long>(seconds + 0.5);
  char buffer[32];
  if (s >= 3600)
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
  return buffer;
}

RunProgress::RunProgress(std::function<double()> clock) : clock_(std::move(clock)) {}

double RunProgress::now() const {
  if (clock_) return clock_();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Drops the oldest sample only while the next one is itself at least five seconds old, so the
// window still spans the full time. With samples at 0, 3, 6 and 9 seconds, the one at 0 goes and 3
// to 9 stay.
void RunProgress::keepRecent(std::deque<Sample> &samples, double t) {
  // At least the two newest samples stay.
  while (samples.size() > 2 && t - samples[1].time >= kSpeedWindow)
    samples.pop_front();
}

std::optional<double> RunProgress::rate(const std::deque<Sample> &samples) {
  if (samples.size() < 2) return std::nullopt;
  const Sample &first = samples.front(), &last = samples.back();
  const double span = last.time - first.time;
  // A very short span would give a wild speed or divide by zero, and the unsigned subtraction
  // below needs the byte counts in rising order.
  if (span < 0.2 || last.bytes < first.bytes) return std::nullopt;
  return static_cast<double>(last.bytes - first.bytes) / span;
}

void RunProgress::add(const ProgressEvent &event) {
  using Phase = ProgressEvent::Phase;
  if (event.kind == ProgressEvent::Kind::Plan) {
    plannedPatches_ = static_cast<int>(event.total);
    plannedBytes_ = event.bytes;
    return;
  }
  if (event.kind != ProgressEvent::Kind::Download) return;
  const double t = now();
  // Creates the record on a patch's first event of any phase; from then on it counts as seen in
  // whole().
  Patch &p = patches_[event.name];
  // A second End or Skipped must not count the patch as finished twice.
  if (p.finished) return;
  // The sums over all patches follow each one's change.
  const std::uint64_t doneBefore = p.done, totalBefore = p.total;
  // A Step or End without a Begin opens the download too, and so does a new try after Failed,
  // since that cleared active.
  const bool starts = event.phase == Phase::Begin || event.phase == Phase::Step || event.phase == Phase::End;
  if (starts && !p.active) {
    p.active = true;
    ++active_;
    // The bytes it starts from were received before: they count for no speed.
    p.done = event.done;
    p.samples.clear();
    p.samples.push_back({t, p.received});
    if (samples_.empty()) samples_.push_back({t, received_});
  }
  p.total = event.total;
  // Only bytes that arrive count for the speed (not a copy found in place).
  if (p.active && event.done > p.done) {
    const std::uint64_t more = event.done - p.done;
    p.received += more;
    received_ += more;
  }
  p.done = event.done;
  if (starts) {
    p.samples.push_back({t, p.received});
    keepRecent(p.samples, t);
    samples_.push_back({t, received_});
    keepRecent(samples_, t);
  }
  switch (event.phase) {
  case Phase::Begin:
  case Phase::Step:
    break;
  case Phase::End:
  case Phase::Skipped:
    if (p.active) --active_;
    p.active = false;
    p.finished = true;
    p.samples.clear(); // a list of thousands of patches keeps no samples of those done
    // A copy found in place may report fewer bytes done than its size; it counts as complete in
    // the sums but adds nothing to the speed.
    if (p.done < p.total) p.done = p.total;
    ++finished_;
    break;
  case Phase::Failed:
    if (p.active) --active_;
    p.active = false;
    break;
  }
  // The difference may be negative when a new try starts from fewer bytes. Unsigned wrap-around
  // still gives the right sum: going from 100 to 40 takes 60 off.
  doneSum_ += p.done - doneBefore;
  totalSum_ += p.total - totalBefore;
}

RunProgress::Whole RunProgress::whole() const {
  Whole w;
  w.active = active_;
  w.patchesDone = finished_;
  const int seen = static_cast<int>(patches_.size());
  w.patchesTotal = plannedPatches_ > seen ? plannedPatches_ : seen;
  const std::uint64_t seenTotal = totalSum_;
  w.bytesDone = doneSum_;
  w.bytesTotal = plannedBytes_ ? plannedBytes_ : seenTotal;
  // Without planned bytes, the total is known only once every planned patch has been seen: with 12
  // of 40 seen it is not.
  w.bytesTotalKnown = plannedBytes_ != 0 || (plannedPatches_ > 0 && seen >= plannedPatches_);
  // Keeps the subtraction below from wrapping and the percentage at 100 or less.
  if (w.bytesTotal < w.bytesDone) w.bytesTotal = w.bytesDone;
  w.speed = rate(samples_);
  if (w.speed && *w.speed > 0) {
    double left = -1;
    if (w.bytesTotalKnown) {
      left = static_cast<double>(w.bytesTotal - w.bytesDone);
    } else if (plannedPatches_ > seen && seen > 0) {
      // Patches not begun yet are taken at the mean size of those seen.
      const double mean = static_cast<double>(seenTotal) / seen;
      // With 4 patches planned and 2 seen, totalling 300 bytes with 100 done, this gives 200 + 150
      // * 2 = 500 bytes left.
      left = static_cast<double>(seenTotal - (w.bytesDone < seenTotal ? w.bytesDone : seenTotal)) +
             mean * (plannedPatches_ - seen);
    }
    // Estimates of 100 hours or more are left out, as when a download has almost stalled.
    if (left >= 0 && left / *w.speed < 100.0 * 3600.0) w.secondsLeft = left / *w.speed;
  }
  // Multiplied before the integer division, which would otherwise give 0 until the end: 300 of 800
  // bytes gives 37.
  if (w.bytesTotalKnown && w.bytesTotal > 0)
    w.percent = static_cast<int>(w.bytesDone * 100 / w.bytesTotal);
  else if (w.patchesTotal > 0)
    w.percent = w.patchesDone * 100 / w.patchesTotal;
  return w;
}

std::optional<RunProgress::One> RunProgress::download(const std::string &name) const {
  const auto it = patches_.find(name);
  if (it == patches_.end()) return std::nullopt;
  const Patch &p = it->second;
  One one;
  one.done = p.done;
  one.total = p.total;
  // Only a download under way has a speed; a failed or finished one returns its byte counts alone.
  if (p.active) one.speed = rate(p.samples);
  if (one.speed && *one.speed > 0 && p.total >= p.done) {
    const double seconds = static_cast<double>(p.total - p.done) / *one.speed;
    if (seconds < 100.0 * 3600.0) one.secondsLeft = seconds;
  }
  return one;
}

std::string withSpeedAndTimeLeft(const std::string &text, const std::optional<double> &speed,
                                 const std::optional<double> &secondsLeft) {
  std::vector<std::string> lines = splitLines(text);
  // Text without the Info and Progress lines has no place for the figures and is returned as it
  // came.
  if (lines.size() < 3) return text;
  // Adds a blank only where the line does not already end in one, so "downloaded " and
  // "downloaded" give the same result.
  const auto add = [](std::string &line, const std::string &more) {
    if (!line.empty() && line.back() != ' ') line += ' ';
    line += more;
  };
  if (speed) add(lines[1], "at " + humanBytes(*speed) + "/s");
  if (secondsLeft) lines[2] += ", " + durationText(*secondsLeft) + " left";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    out += (i ? "\r\n" : "") + lines[i];
  return cut(out);
}

std::string wholeRunStatusText(const RunProgress::Whole &w) {
  std::string text = "Status: Downloading " + std::to_string(w.active) + " patches at a time...\r\nInfo: ";
  text += humanBytes(static_cast<double>(w.bytesDone));
  // With the total unknown, the line reads "5.20 MB downloaded" without a figure that would later
  // prove wrong.
  if (w.bytesTotalKnown) text += " of " + humanBytes(static_cast<double>(w.bytesTotal));
  text += " downloaded";
  if (w.speed) text += ", " + humanBytes(*w.speed) + "/s";
  if (w.secondsLeft) text += ", " + durationText(*w.secondsLeft) + " left";
  text += "\r\nProgress: " + std::to_string(w.percent) + "%, " + std::to_string(w.patchesDone) + " of " +
          std::to_string(w.patchesTotal) + " patches done";
  return cut(text);
}
