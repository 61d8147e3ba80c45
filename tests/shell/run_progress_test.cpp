// The downloads of a run as a whole, fed the engine's events with a clock of
// the test's choosing, and the status texts made of them.
#include "app/run_progress.h"

#include <gtest/gtest.h>

namespace {

using Phase = ProgressEvent::Phase;
constexpr std::uint64_t kMiB = 1024 * 1024;

struct Tally {
  double now = 100;
  RunProgress progress{[this] { return now; }};
  void send(Phase phase, const std::string &name, std::uint64_t done, std::uint64_t total) {
    progress.add(downloadEvent(phase, name, done, total));
  }
  void plan(int patches, std::uint64_t bytes) {
    ProgressEvent e;
    e.kind = ProgressEvent::Kind::Plan;
    e.total = static_cast<std::uint64_t>(patches);
    e.bytes = bytes;
    progress.add(e);
  }
};

// Interleaved events of three patches: one found in place, one resumed, one
// fresh. Only bytes that arrive count for the speed; every patch's bytes
// count for what is done.
TEST(RunProgress, InterleavedDownloadsAddUpAsAWhole) {
  Tally t;
  t.plan(3, 5 * kMiB);
  t.send(Phase::Skipped, "a.rar", kMiB, kMiB);
  t.send(Phase::Begin, "b.rar", kMiB, 2 * kMiB); // half of it kept from before
  t.send(Phase::Begin, "c.rar", 0, 2 * kMiB);
  EXPECT_TRUE(t.progress.several());
  for (int i = 1; i <= 4; ++i) {
    t.now += 1;
    t.send(Phase::Step, "b.rar", kMiB + kMiB * i / 8, 2 * kMiB);
    t.send(Phase::Step, "c.rar", kMiB * i / 4, 2 * kMiB);
  }
  RunProgress::Whole w = t.progress.whole();
  EXPECT_EQ(w.active, 2);
  EXPECT_EQ(w.patchesDone, 1);
  EXPECT_EQ(w.patchesTotal, 3);
  EXPECT_EQ(w.bytesDone, kMiB + kMiB + kMiB / 2 + kMiB);
  EXPECT_EQ(w.bytesTotal, 5 * kMiB);
  EXPECT_TRUE(w.bytesTotalKnown);
  ASSERT_TRUE(w.speed);
  EXPECT_DOUBLE_EQ(*w.speed, 0.375 * kMiB); // (1/8 + 1/4) MiB a second
  ASSERT_TRUE(w.secondsLeft);
  EXPECT_NEAR(*w.secondsLeft, 1.5 / 0.375, 1e-9);
  EXPECT_EQ(w.percent, 70);
  const auto b = t.progress.download("b.rar");
  ASSERT_TRUE(b && b->speed);
  EXPECT_DOUBLE_EQ(*b->speed, kMiB / 8.0);
  EXPECT_EQ(wholeRunStatusText(w), "Status: Downloading 2 patches at a time...\r\n"
                                   "Info: 3.50 MB of 5.00 MB downloaded, 384.00 KB/s, 0:04 left\r\n"
                                   "Progress: 70%, 1 of 3 patches done");

  // A broken try leaves the run; its retry comes back with the bytes kept.
  t.send(Phase::Failed, "c.rar", kMiB, 2 * kMiB);
  EXPECT_FALSE(t.progress.several());
  t.send(Phase::End, "b.rar", 2 * kMiB, 2 * kMiB);
  t.send(Phase::Begin, "c.rar", kMiB, 2 * kMiB);
  t.send(Phase::End, "c.rar", 2 * kMiB, 2 * kMiB);
  w = t.progress.whole();
  EXPECT_EQ(w.active, 0);
  EXPECT_EQ(w.patchesDone, 3);
  EXPECT_EQ(w.bytesDone, 5 * kMiB);
  EXPECT_EQ(w.percent, 100);
}

// Without a plan (downloads one after another as the list is read) the
// total is what has been seen, and no time left is made up for the run.
TEST(RunProgress, WithoutAPlanTheTotalIsUnknown) {
  Tally t;
  t.send(Phase::Begin, "a.rar", 0, kMiB);
  t.now += 1;
  t.send(Phase::Step, "a.rar", kMiB / 2, kMiB);
  const RunProgress::Whole w = t.progress.whole();
  EXPECT_FALSE(w.bytesTotalKnown);
  EXPECT_FALSE(w.secondsLeft);
  EXPECT_EQ(w.patchesTotal, 1);
  const auto a = t.progress.download("a.rar");
  ASSERT_TRUE(a && a->secondsLeft);
  EXPECT_DOUBLE_EQ(*a->secondsLeft, 1.0);
  EXPECT_FALSE(t.progress.download("b.rar"));
}

TEST(RunProgress, SpeedAndTimeLeftGoWhereTheTextLeavesRoom) {
  const std::string part =
      "Status: Downloading a.rar...\r\nInfo: 22022.80 KB of 25607.97 KB downloaded \r\nProgress: 86%";
  struct Case {
    std::optional<double> speed, left;
    std::string text;
  } const cases[] = {
      {1.5 * kMiB, 2.4,
       "Status: Downloading a.rar...\r\nInfo: 22022.80 KB of 25607.97 KB downloaded at 1.50 MB/s\r\n"
       "Progress: 86%, 0:02 left"},
      {512.0, std::nullopt,
       "Status: Downloading a.rar...\r\nInfo: 22022.80 KB of 25607.97 KB downloaded at 0.50 KB/s\r\nProgress: 86%"},
      {std::nullopt, std::nullopt, part}, // no speed yet: the text as it is
      {std::nullopt, 3725.0,
       "Status: Downloading a.rar...\r\nInfo: 22022.80 KB of 25607.97 KB downloaded \r\nProgress: 86%, 1:02:05 left"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(withSpeedAndTimeLeft(part, c.speed, c.left), c.text);
  EXPECT_EQ(withSpeedAndTimeLeft("one line", 1.0, 1.0), "one line");
}

} // namespace
