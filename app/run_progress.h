#pragma once
// The downloads of a run as a whole, from the engine's progress events:
// patches done of total, bytes of total bytes, speed and time left, for the
// run as a whole and for each download. One tally serves every front end (the
// window's status text and bar, the terminal's live line); it knows no
// toolkit. Not thread-safe: the front end that owns it serialises the calls.
#include "app/progress_event.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

class RunProgress {
public:
  // CLOCK: seconds on a steady clock; none: the system's steady clock.
  explicit RunProgress(std::function<double()> clock = {});

  // Takes a Download or Plan event; others are ignored.
  void add(const ProgressEvent &event);

  struct Whole {
    int active = 0;                        // downloads under way now
    int patchesDone = 0, patchesTotal = 0; // total: the plan's, else the patches seen
    std::uint64_t bytesDone = 0, bytesTotal = 0;
    bool bytesTotalKnown = false;      // every patch's size is known
    std::optional<double> speed;       // bytes per second over the last seconds
    std::optional<double> secondsLeft; // when the sizes and the speed are known
    int percent = 0;                   // of the bytes when known, else of the patches
  };
  Whole whole() const;

  struct One {
    std::uint64_t done = 0, total = 0;
    std::optional<double> speed, secondsLeft;
  };
  // One download under way (or just ended) by its list path; none when unknown.
  std::optional<One> download(const std::string &name) const;

  // Several downloads are under way at once.
  bool several() const { return active_ >= 2; }

private:
  struct Sample {
    double time;
    std::uint64_t bytes; // received so far (a resumed partial's bytes not counted)
  };
  struct Patch {
    std::uint64_t done = 0, total = 0;
    bool active = false, finished = false;
    std::deque<Sample> samples;
    std::uint64_t received = 0;
  };
  double now() const;
  static void keepRecent(std::deque<Sample> &samples, double t);
  static std::optional<double> rate(const std::deque<Sample> &samples);

  std::function<double()> clock_;
  std::map<std::string, Patch> patches_;
  int active_ = 0, finished_ = 0;
  int plannedPatches_ = 0;
  std::uint64_t plannedBytes_ = 0;
  std::uint64_t received_ = 0;               // bytes received by the run, all downloads
  std::uint64_t doneSum_ = 0, totalSum_ = 0; // of every patch's done and total
  std::deque<Sample> samples_;
};

// "1.20 MB/s", "0:12 left": the units and forms of the status texts (sizes
// 1024-based, below 1 MB in KB).
std::string humanBytes(double bytes);
std::string durationText(double seconds);

// The Downloading status text with the speed and time left added where the
// fixed text leaves room: after "downloaded " on the Info line and after the
// percentage on the Progress line. The text is kept as it starts.
std::string withSpeedAndTimeLeft(const std::string &text, const std::optional<double> &speed,
                                 const std::optional<double> &secondsLeft);

// The status text for several downloads at once, e.g.
// "Status: Downloading 4 patches at a time...\r\n"
// "Info: 5.20 MB of 20.00 MB downloaded, 1.20 MB/s, 0:12 left\r\n"
// "Progress: 26%, 12 of 40 patches done".
std::string wholeRunStatusText(const RunProgress::Whole &whole);
