// The console front end's three styles, fed the run's own progress events and
// status texts, with a clock and a terminal width of the test's choosing.
#include "console/console_front_end.h"

#include "app/report.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A console front end writing into memory.
struct Console {
  explicit Console(ConsoleFrontEnd::Style style, bool terminal = false, int width = 80) : width(width) {
    out = open_memstream(&outData, &outSize);
    err = open_memstream(&errData, &errSize);
    ConsoleFrontEnd::Options options;
    options.style = style;
    options.out = out;
    options.err = err;
    options.terminal = terminal;
    options.programName = "tool";
    options.clock = [this] { return now; };
    options.terminalWidth = [this] { return this->width; };
    front = std::make_unique<ConsoleFrontEnd>(options);
  }
  ~Console() {
    front.reset();
    std::fclose(out);
    std::fclose(err);
    std::free(outData);
    std::free(errData);
  }
  std::string output() {
    std::fflush(out);
    return std::string(outData, outSize);
  }
  std::string errors() {
    std::fflush(err);
    return std::string(errData, errSize);
  }
  // A download of TOTAL bytes as the run reports it: the bytes it starts
  // from, then per step the bytes with the status text, then its end; STEP
  // seconds per hundredth. FIRST > 1: a resumed download, FIRST - 1
  // hundredths already here.
  void download(const std::string &name, std::uint64_t total, double step, int first = 1) {
    front->setProgressRange(0, 100);
    front->showProgress(downloadEvent(Phase::Begin, name, total * static_cast<std::uint64_t>(first - 1) / 100, total));
    for (int i = first; i <= 100; ++i) {
      now += step;
      this->step(name, total * static_cast<std::uint64_t>(i) / 100, total, i);
    }
    ended(name, total);
  }
  void step(const std::string &name, std::uint64_t done, std::uint64_t total, int read) {
    ProgressEvent e = downloadEvent(Phase::Step, name, done, total);
    e.text = text("Status: Downloading %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: %d%%", name.c_str(),
                  done / 1024.0, total / 1024.0, read);
    front->showProgress(e);
  }
  void ended(const std::string &name, std::uint64_t total) {
    ProgressEvent e = downloadEvent(Phase::End, name, total, total);
    e.text = text("Status: Downloaded %s...\r\nInfo: %.2f KB\r\nProgress:-----", name.c_str(), total / 1024.0);
    front->showProgress(e);
  }
  static std::string text(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
  }
  using Phase = ProgressEvent::Phase;

  double now = 1000;
  int width;
  FILE *out, *err;
  char *outData = nullptr, *errData = nullptr;
  size_t outSize = 0, errSize = 0;
  std::unique_ptr<ConsoleFrontEnd> front;
};

const char *const kNoUpdates = "Status: No new updates.\r\nInfo:-----\r\nProgress:-----";

TEST(ConsoleFrontEndText, StatusTextsOnceAsTheirLines) {
  Console c(ConsoleFrontEnd::Style::Text);
  c.front->showStatusText("Status: Processing downloaded patches...\r\nInfo:-----\r\nProgress:-----");
  c.front->showStatusText("Status: Processing downloaded patches...\r\nInfo:-----\r\nProgress:-----");
  c.front->showStatusText("Status: Extracting p.grf...\r\nInfo:------\r\nProgress:-----");
  c.front->showStatusText("Status: Already downloaded a.rar...\r\nInfo: 0.50 KB\r\nProgress: 100%");
  c.front->showStatusText("Status: Failed to download a.rar...\r\nInfo: 0.10 KB of 0.50 KB downloaded \r\nProgress: -");
  c.front->showStatusText(kNoUpdates);
  EXPECT_EQ(c.output(), "Status: Processing downloaded patches...\n"
                        "Status: Extracting p.grf...\n"
                        "Status: Already downloaded a.rar...\nInfo: 0.50 KB\nProgress: 100%\n"
                        "Status: Failed to download a.rar...\nInfo: 0.10 KB of 0.50 KB downloaded \n"
                        "Status: No new updates.\n");
  EXPECT_EQ(c.errors(), "");
}

// On a pipe a download's progress is printed when both 10 % and 5 s have
// passed since the last line (or the download's start).
TEST(ConsoleFrontEndText, ProgressOnAPipeAtMostEvery10PercentAnd5Seconds) {
  struct Case {
    double step; // seconds per hundredth
    std::vector<int> percents;
  };
  const Case cases[] = {
      {1.0 / 64, {}},                                   // 1.6 s in all: never 5 s
      {0.0625, {80}},                                   // 5 s at 80 %; 100 % only 1.25 s later
      {0.25, {20, 40, 60, 80, 100}},                    // 5 s every 20 %
      {1.0, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}}, // every 10 %
  };
  for (const Case &k : cases) {
    Console c(ConsoleFrontEnd::Style::Text);
    c.download("2026/a.rar", 204800, k.step);
    std::string expected = "Status: Downloading 2026/a.rar...\n";
    for (int p : k.percents) {
      char line[160];
      const double rate = 204800 / 100.0 / k.step;
      const double left = (100 - p) * k.step;
      const long s = static_cast<long>(left + 0.5);
      std::snprintf(line, sizeof line, "2026/a.rar  %3d%%  %.2f KB of 200.00 KB  %s/s  %ld:%02ld left\n", p,
                    2048.0 * p / 1024.0, humanBytes(rate).c_str(), s / 60, s % 60);
      expected += line;
    }
    expected += "Status: Downloaded 2026/a.rar...\nInfo: 200.00 KB\n";
    EXPECT_EQ(c.output(), expected) << "step " << k.step;
  }
}

// Splits terminal output at every carriage return and line feed.
std::vector<std::string> segments(const std::string &text) {
  std::vector<std::string> parts;
  std::string part;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') {
      parts.push_back(part);
      part.clear();
    } else {
      part += ch;
    }
  }
  parts.push_back(part);
  return parts;
}

TEST(ConsoleFrontEndText, LiveLineIsRewrittenInPlaceAndFitsTheWidth) {
  // A hostile name: an escape sequence, a wide character, and a long path.
  const std::string name = "very/long/folder/name/\x1b]0;owned\x07\xe5\xad\x97-patch-0001.rar";
  for (int width : {200, 80, 40, 24, 12, 5, 2}) {
    Console c(ConsoleFrontEnd::Style::Text, true, width);
    c.download(name, 5 * 1024 * 1024, 0.0625);
    c.front->finish(0, "completed");
    const std::string out = c.output();
    // Every drawing goes back to the line's start and erases what is left.
    std::size_t draws = 0;
    for (std::size_t at = out.find("\x1b[K"); at != std::string::npos; at = out.find("\x1b[K", at + 1))
      ++draws;
    EXPECT_GE(draws, 80u) << width; // each percent of the bytes, and the clearing
    for (std::string segment : segments(out)) {
      // A drawing ends in the erase; a clearing is one, before the next line.
      if (segment.rfind("\x1b[K", 0) == 0) segment.erase(0, 3);
      if (segment.size() >= 3 && segment.compare(segment.size() - 3, 3, "\x1b[K") == 0)
        segment.erase(segment.size() - 3);
      EXPECT_EQ(segment.find('\x1b'), std::string::npos) << width << ": " << segment;
      EXPECT_EQ(segment.find('\x07'), std::string::npos) << width;
      // Status lines are not the live line's business; the live line leaves
      // the last column free.
      if (segment.rfind("Status:", 0) == 0 || segment.rfind("Info:", 0) == 0) continue;
      EXPECT_LE(terminalColumns(segment), static_cast<std::size_t>(width - 1)) << width << ": " << segment;
    }
    // The live line is cleared before the next status line.
    EXPECT_NE(out.find("\r\x1b[KStatus: Downloaded very/long"), std::string::npos) << width;
  }
  Console wide(ConsoleFrontEnd::Style::Text, true, 200);
  wide.download("p.rar", 5 * 1024 * 1024, 0.0625);
  EXPECT_NE(wide.output().find("\rp.rar   50%  2.50 MB of 5.00 MB  819.20 KB/s  0:03 left\x1b[K"), std::string::npos);
  // Resumed at 50 %: the speed counts only the bytes received in this run.
  Console resumed(ConsoleFrontEnd::Style::Text, true, 200);
  resumed.download("p.rar", 5 * 1024 * 1024, 0.0625, 51);
  EXPECT_NE(resumed.output().find("\rp.rar   60%  3.00 MB of 5.00 MB  819.20 KB/s  0:03 left\x1b[K"), std::string::npos)
      << resumed.output();
  // Narrower: the time left and the speed give way before the sizes.
  Console narrow(ConsoleFrontEnd::Style::Text, true, 40);
  narrow.download("p.rar", 5 * 1024 * 1024, 0.0625);
  EXPECT_NE(narrow.output().find("\rp.rar   50%  2.50 MB of 5.00 MB\x1b[K"), std::string::npos);
}

TEST(ConsoleFrontEndText, BoxesAndLogEntriesGoToStandardErrorAfterClearingTheLiveLine) {
  Console c(ConsoleFrontEnd::Style::Text, true, 80);
  c.front->setProgressRange(0, 100);
  c.step("a.rar", 10, 1024, 1);
  c.front->showErrorLogEntry("a.rar: connection refused\n");
  MessageBoxRequest box;
  box.caption = "Error";
  box.text = "Failed to download file.";
  box.buttons = MessageButtons::OkCancel;
  EXPECT_EQ(c.front->showMessageBox(box), MessageAnswer::Ok);
  c.front->playGuideScene(1);
  EXPECT_EQ(c.errors(), "tool: a.rar: connection refused\n[Error] Failed to download file.\n");
  const std::string out = c.output();
  EXPECT_EQ(out.substr(out.size() - 4), "\r\x1b[K");
}

TEST(ConsoleFrontEndText, ABoxOfSeveralLinesKeepsItsLines) {
  // A failure's box names the file on a line of its own; CR LF and LF both
  // end a line, and a control character inside a line is still shown as '?'.
  Console c(ConsoleFrontEnd::Style::Text, false, 80);
  MessageBoxRequest box;
  box.caption = "Error";
  box.text = "Failed to write last index to patcher.file\r\nNo space left on device: /g/patcher.file\nx\ty";
  c.front->showMessageBox(box);
  EXPECT_EQ(c.errors(), "[Error] Failed to write last index to patcher.file\n"
                        "        No space left on device: /g/patcher.file\n"
                        "        x?y\n");
}

TEST(ConsoleFrontEndText, GrfEntriesAndRepackAreProgressNotLines) {
  Console c(ConsoleFrontEnd::Style::Text, true, 80);
  ProgressEvent extract;
  extract.kind = ProgressEvent::Kind::Extract;
  extract.phase = ProgressEvent::Phase::Begin;
  extract.name = "p.grf";
  extract.total = 4;
  extract.text = "Status: Extracting p.grf...\r\nInfo:------\r\nProgress:-----";
  c.front->showProgress(extract);
  c.front->setProgressRange(0, 4);
  extract.phase = ProgressEvent::Phase::Step;
  for (int i = 0; i < 4; ++i) {
    c.now += 1;
    extract.item = "data\\" + std::to_string(i) + ".txt";
    extract.done = static_cast<std::uint64_t>(i) + 1;
    extract.text =
        "Status: " + extract.item + "...\r\nInfo: " + std::to_string(i) + " of 4 extracted\r\nProgress:-----";
    c.front->showProgress(extract);
  }
  c.front->showStatusText("Status: Repacking files...\r\nInfo:-----\r\nProgress:-----");
  ProgressEvent repack;
  repack.kind = ProgressEvent::Kind::Repack;
  repack.name = "p.grf";
  repack.total = 2;
  for (int i = 1; i <= 2; ++i) {
    c.now += 1;
    repack.item = "data\\" + std::to_string(i) + ".txt";
    repack.done = static_cast<std::uint64_t>(i);
    repack.text = "Status: Repacking files... / From p.grf\r\nInfo: " + repack.item +
                  "\r\nProgress: " + std::to_string(i) + " of 2";
    c.front->showProgress(repack);
  }
  c.front->finish(0, "completed");
  EXPECT_EQ(c.output(), "Status: Extracting p.grf...\n"
                        "\rp.grf   25%  1 of 4 extracted\x1b[K\rp.grf   50%  2 of 4 extracted\x1b[K"
                        "\rp.grf   75%  3 of 4 extracted\x1b[K\rp.grf  100%  4 of 4 extracted\x1b[K"
                        "\r\x1b[KStatus: Repacking files...\n"
                        "\rRepacking files   50%  1 of 2\x1b[K\rRepacking files  100%  2 of 2\x1b[K\r\x1b[K");
}

// Several downloads at once: one live line for the run as a whole (patches
// done of total, bytes of total bytes, speed, time left), whichever patch
// the event names; each patch's status line once.
TEST(ConsoleFrontEndText, SeveralDownloadsShowTheRunAsAWhole) {
  Console c(ConsoleFrontEnd::Style::Text, true, 200);
  ProgressEvent plan;
  plan.kind = ProgressEvent::Kind::Plan;
  plan.total = 3;
  plan.bytes = 4 * 1024 * 1024;
  c.front->showProgress(plan);
  const std::uint64_t mib = 1024 * 1024;
  c.front->showProgress(downloadEvent(ProgressEvent::Phase::Begin, "a.rar", 0, 2 * mib));
  c.front->showProgress(downloadEvent(ProgressEvent::Phase::Begin, "b.rar", 0, mib));
  for (int i = 1; i <= 10; ++i) {
    c.now += 0.5;
    c.step("a.rar", 2 * mib * i / 10, 2 * mib, i * 10);
    c.step("b.rar", mib * i / 20, mib, i * 5);
  }
  const std::string out = c.output();
  // At 5 s: 2 MiB + 0.5 MiB of 4 MiB, 0.5 MiB/s, 3 s left.
  EXPECT_NE(out.find("\r0 of 3 patches, 2 at a time   62%  2.50 MB of 4.00 MB  512.00 KB/s  0:03 left\x1b[K"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.rfind("Status: Downloading a.rar...\n"), out.find("Status: Downloading a.rar..."));
  EXPECT_EQ(out.rfind("Status: Downloading b.rar...\n"), out.find("Status: Downloading b.rar..."));
  c.ended("a.rar", 2 * mib);
  EXPECT_NE(c.output().find("\r\x1b[KStatus: Downloaded a.rar...\nInfo: 2048.00 KB\n"), std::string::npos);
}

// A refused server as the run reports it: each try once on standard error,
// the box that repeats the last entry left out.
TEST(ConsoleFrontEndText, EachFailedTryOnce) {
  for (const auto style : {ConsoleFrontEnd::Style::Text, ConsoleFrontEnd::Style::Quiet}) {
    Console c(style, false);
    ProgressEvent wait;
    wait.kind = ProgressEvent::Kind::Wait;
    wait.name = "patch list";
    wait.total = 2;
    for (int retry = 1; retry <= 2; ++retry) {
      c.front->showErrorLogEntry("Failed to get /l.txt: connection refused; retrying in " + std::to_string(retry) +
                                 " s (retry " + std::to_string(retry) + " of 2)\n");
      wait.done = static_cast<std::uint64_t>(retry);
      wait.text = "Status: Retrying patch list in 1 s (retry 1 of 2)...\r\nInfo: connection refused\r\nProgress:-----";
      c.front->showProgress(wait);
      // Said at once, not after the pause.
      EXPECT_NE(c.errors().find("(retry " + std::to_string(retry) + " of 2)\n"), std::string::npos);
    }
    c.front->showErrorLogEntry("Failed to get /l.txt: connection refused\n");
    c.front->showStatusText("Status: Failed to get patch list.\r\nInfo: connection refused\r\nProgress:-----");
    MessageBoxRequest box;
    box.caption = "Error";
    box.text = "Failed to get /l.txt";
    c.front->showMessageBox(box);
    c.front->finish(1, "failed");
    EXPECT_EQ(c.output(), "Status: Failed to get patch list.\nInfo: connection refused\n");
    EXPECT_EQ(c.errors(), "tool: Failed to get /l.txt: connection refused; retrying in 1 s (retry 1 of 2)\n"
                          "tool: Failed to get /l.txt: connection refused; retrying in 2 s (retry 2 of 2)\n"
                          "tool: Failed to get /l.txt: connection refused\n");
  }
}

TEST(ConsoleFrontEndQuiet, OnlyErrorsAndTheResult) {
  Console c(ConsoleFrontEnd::Style::Quiet, true, 80);
  c.download("a.rar", 1000, 0.5);
  c.front->showErrorLogEntry("Failed to extract x [code: 2, nope]\n");
  c.front->showStatusText("Status: Patch process complete at number 3.\r\nInfo:-----\r\nProgress:-----");
  c.front->finish(0, "completed");
  EXPECT_EQ(c.output(), "Status: Patch process complete at number 3.\n");
  EXPECT_EQ(c.errors(), "tool: Failed to extract x [code: 2, nope]\n");
}

TEST(ConsoleFrontEndJson, OneObjectPerEvent) {
  Console c(ConsoleFrontEnd::Style::Json);
  c.front->showStatusText(kNoUpdates);
  c.front->setProgressRange(0, 100);
  c.front->showProgress(downloadEvent(ProgressEvent::Phase::Begin, "d\xe9j\xe0/\"q\".rar", 0, 4096));
  c.step("d\xe9j\xe0/\"q\".rar", 814, 4096, 20);
  c.ended("d\xe9j\xe0/\"q\".rar", 4096);
  ProgressEvent extract;
  extract.kind = ProgressEvent::Kind::Extract;
  extract.name = "p.grf";
  extract.item = "a\\b";
  extract.done = 1;
  extract.total = 2;
  extract.text = "Status: a\\b...\r\nInfo: 0 of 2 extracted\r\nProgress:-----";
  c.front->showProgress(extract);
  MessageBoxRequest box;
  box.caption = "Error";
  box.text = "Failed to get /downloads/patchlist1.txt";
  c.front->showMessageBox(box);
  c.front->showErrorLogEntry("\xc3\xa9\t\x01\n");
  c.front->playGuideScene(3);
  c.front->finish(1, "failed");
  EXPECT_EQ(
      c.output(),
      "{\"event\":\"status\",\"text\":\"Status: No new updates.\\r\\nInfo:-----\\r\\nProgress:-----\"}\n"
      "{\"event\":\"progress\",\"kind\":\"download\",\"phase\":\"begin\",\"name\":\"d\\u00e9j\\u00e0/\\\"q\\\".rar\","
      "\"percent\":0,\"bytes\":0,\"total\":4096}\n"
      "{\"event\":\"progress\",\"kind\":\"download\",\"phase\":\"step\",\"name\":\"d\\u00e9j\\u00e0/\\\"q\\\".rar\","
      "\"percent\":19,\"bytes\":814,\"total\":4096,\"text\":\"Status: Downloading "
      "d\\u00e9j\\u00e0/\\\"q\\\".rar...\\r\\n"
      "Info: 0.79 KB of 4.00 KB downloaded \\r\\nProgress: 20%\"}\n"
      "{\"event\":\"progress\",\"kind\":\"download\",\"phase\":\"end\",\"name\":\"d\\u00e9j\\u00e0/\\\"q\\\".rar\","
      "\"percent\":100,\"bytes\":4096,\"total\":4096,\"text\":\"Status: Downloaded "
      "d\\u00e9j\\u00e0/\\\"q\\\".rar...\\r\\n"
      "Info: 4.00 KB\\r\\nProgress:-----\"}\n"
      "{\"event\":\"progress\",\"kind\":\"extract\",\"phase\":\"step\",\"name\":\"p.grf\",\"item\":\"a\\\\b\","
      "\"percent\":50,\"done\":1,\"total\":2,\"text\":\"Status: a\\\\b...\\r\\nInfo: 0 of 2 "
      "extracted\\r\\nProgress:-----\"}\n"
      "{\"event\":\"box\",\"caption\":\"Error\",\"text\":\"Failed to get /downloads/patchlist1.txt\","
      "\"icon\":\"none\",\"buttons\":\"ok\",\"default\":\"ok\"}\n"
      "{\"event\":\"error\",\"text\":\"\xc3\xa9\\t\\u0001\"}\n"
      "{\"event\":\"end\",\"exit\":1,\"result\":\"failed\"}\n");
  EXPECT_EQ(c.errors(), "");
}

TEST(ConsoleText, PrintableColumnsAndJson) {
  struct Case {
    std::string in, printable, json;
    std::size_t columns;
  };
  const Case cases[] = {
      {"plain.rar", "plain.rar", "\"plain.rar\"", 9},
      {"a\x1b[2Jb", "a?[2Jb", "\"a\\u001b[2Jb\"", 6},
      {"biblioth\xe8que", "biblioth\xe8que", "\"biblioth\\u00e8que\"", 12}, // Latin-1 byte kept
      {"\x9b"
       "31m",
       "?31m", "\"\\u009b31m\"", 4}, // 8-bit CSI
      {"\xc2\x9b"
       "1m",
       "?1m",
       "\"\xc2\x9b"
       "1m\"",
       3}, // CSI as UTF-8
      {"\xe5\xad\x97\xe5\xad\x97", "\xe5\xad\x97\xe5\xad\x97", "\"\xe5\xad\x97\xe5\xad\x97\"", 4},
      {"\xed\xa0\x80", "\xed\xa0?", "\"\\u00ed\\u00a0\\u0080\"", 3}, // a surrogate is no UTF-8
      {"\x7f", "?", "\"\\u007f\"", 1},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(printableText(k.in), k.printable) << k.in;
    EXPECT_EQ(jsonString(k.in), k.json) << k.in;
    EXPECT_EQ(terminalColumns(k.in), k.columns) << k.in;
  }
}

TEST(ConsoleFrontEndDeathTest, FatalReportExitsWithTheErrorCodeOrTheToolsStatus) {
  EXPECT_EXIT(
      {
        ConsoleFrontEnd console;
        setFrontEnd(&console);
        errno = 2;
        reportError(1, "Failed to load %s\n.", "bg.bmp");
      },
      ::testing::ExitedWithCode(2), "\\[Error\\] Failed to load bg.bmp");
  EXPECT_EXIT(
      {
        ConsoleFrontEnd::Options options;
        options.fatalExitStatus = 2;
        ConsoleFrontEnd console(options);
        setFrontEnd(&console);
        errno = 0; // a fatal end after a call that succeeded still fails for a script
        reportError(1, "Failed to download file.");
      },
      ::testing::ExitedWithCode(2), "Failed to download file.");
}

TEST(ConsoleText, StatusTextForTerminalTurnsCrLfIntoLines) {
  EXPECT_EQ(statusTextForTerminal("Status:-----\r\nInfo:-----\r\nProgress:-----"),
            "Status:-----\nInfo:-----\nProgress:-----");
}

} // namespace
