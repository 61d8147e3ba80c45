// The console front end's three styles, fed the run's own status texts, with
// a clock and a terminal width of the test's choosing.
#include "app/console_front_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A console front end writing into memory.
struct Console {
  // The front end is built last because its options need both streams. The clock and width
  // callbacks capture this, so a Console must stay where it was constructed. In the callback,
  // this->width reads the member, which a test may change later, not the constructor's parameter.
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
    // The front end goes first, while the streams it was given are still open. The buffers are
    // freed only after fclose, which may still write to them and update their pointers.
    front.reset();
    std::fclose(out);
    std::fclose(err);
    std::free(outData);
    std::free(errData);
  }
  std::string output() {
    // open_memstream brings outData and outSize up to date only on a flush or close, so reading
    // them without this could give a stale pointer or length.
    std::fflush(out);
    return std::string(outData, outSize);
  }
  std::string errors() {
    std::fflush(err);
    return std::string(errData, errSize);
  }
  // A download of TOTAL bytes as the run reports it: range and the bytes it
  // starts from, then per step the bytes and the status text; STEP seconds per
  // hundredth. FIRST > 1: a resumed download, FIRST - 1 hundredths already here.
  void download(const std::string &name, std::uint64_t total, double step, int first = 1) {
    front->setProgressRange(0, 100);
    // With FIRST at 51 and a total of 5242880 bytes the starting point is 2621440, half the file.
    // A fresh download starts from 0.
    front->showDownloadProgress(name, total * static_cast<std::uint64_t>(first - 1) / 100, total);
    char text[1024];
    for (int i = first; i <= 100; ++i) {
      // The clock moves before the report, so hundredth i is seen (i - first + 1) * step seconds
      // after the start.
      now += step;
      const std::uint64_t done = total * static_cast<std::uint64_t>(i) / 100;
      // The exact byte counts come before the status text of the same step. The front end draws on
      // both: the JSON test expects one object holding these counts and the text that follows.
      front->showDownloadProgress(name, done, total);
      std::snprintf(text, sizeof text,
                    "Status: Downloading %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: %d%%", name.c_str(),
                    done / 1024.0, total / 1024.0, i);
      front->showStatusText(text);
    }
    std::snprintf(text, sizeof text, "Status: Downloaded %s...\r\nInfo: %.2f KB\r\nProgress:-----", name.c_str(),
                  total / 1024.0);
    front->showStatusText(text);
  }

  // Simulated seconds. Tests add to it instead of sleeping, so speeds and times left come out the
  // same on every run.
  double now = 1000;
  int width;
  FILE *out, *err;
  // Allocated by open_memstream and owned by this struct, which frees them in its destructor.
  char *outData = nullptr, *errData = nullptr;
  size_t outSize = 0, errSize = 0;
  std::unique_ptr<ConsoleFrontEnd> front;
};

// The run's three-line form, with dashes where there is nothing to tell. Text style drops such
// lines; JSON passes them on.
const char *const kNoUpdates = "Status: No new updates.\r\nInfo:-----\r\nProgress:-----";

// An immediate repeat prints nothing. Info and Progress lines holding only dashes are left out,
// whatever their number and with or without a space before them. CRLF becomes a plain line feed,
// but the trailing blank after "downloaded" stays.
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
  // The steps are binary fractions, so adding them to the clock is exact and 80 steps of 0.0625
  // make exactly 5 s. With a step of 1.0 the 5 s are over at 5 %, and it is the 10 % rule that
  // holds the line back.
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
      // One hundredth is 2048 bytes, so a step of 0.25 gives 8192 bytes per second.
      const double rate = 204800 / 100.0 / k.step;
      const double left = (100 - p) * k.step;
      // Rounds to the nearest second: at 80 % with a step of 0.0625, 1.25 s are left and shown as
      // 0:01.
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
  // From ample room down to 2 columns, where the live line may use just one.
  for (int width : {200, 80, 40, 24, 12, 5, 2}) {
    Console c(ConsoleFrontEnd::Style::Text, true, width);
    c.download(name, 5 * 1024 * 1024, 0.0625);
    c.front->finish(0, "completed");
    const std::string out = c.output();
    // Every drawing goes back to the line's start and erases what is left.
    std::size_t draws = 0;
    for (std::size_t at = out.find("\x1b[K"); at != std::string::npos; at = out.find("\x1b[K", at + 1))
      ++draws;
    EXPECT_GE(draws, 100u) << width; // each hundredth, and the clearing
    // Taken by value, because the erase sequences are cut off before the checks.
    for (std::string segment : segments(out)) {
      // A drawing ends in the erase; a clearing is one, before the next line.
      if (segment.rfind("\x1b[K", 0) == 0) segment.erase(0, 3);
      if (segment.size() >= 3 && segment.compare(segment.size() - 3, 3, "\x1b[K") == 0)
        segment.erase(segment.size() - 3);
      // The front end's own erases are gone by now, so an escape found here could only come from
      // the file name.
      EXPECT_EQ(segment.find('\x1b'), std::string::npos) << width << ": " << segment;
      EXPECT_EQ(segment.find('\x07'), std::string::npos) << width;
      // Status lines are not the live line's business; the live line leaves
      // the last column free.
      if (segment.rfind("Status:", 0) == 0 || segment.rfind("Info:", 0) == 0) continue;
      // Counted in columns, not bytes: the wide character in the name takes three bytes but two
      // columns.
      EXPECT_LE(terminalColumns(segment), static_cast<std::size_t>(width - 1)) << width << ": " << segment;
    }
    // The live line is cleared before the next status line.
    EXPECT_NE(out.find("\r\x1b[KStatus: Downloaded very/long"), std::string::npos) << width;
  }
  Console wide(ConsoleFrontEnd::Style::Text, true, 200);
  wide.download("p.rar", 5 * 1024 * 1024, 0.0625);
  // One hundredth is 52428.8 bytes in 0.0625 s, which is 838860.8 bytes per second or 819.20 KB/s.
  // The 50 hundredths left take 3.125 s, shown as 0:03.
  EXPECT_NE(wide.output().find("\rp.rar   50%  2.50 MB of 5.00 MB  819.20 KB/s  0:03 left\x1b[K"), std::string::npos);
  // Resumed at 50 %: the speed counts only the bytes received in this run.
  Console resumed(ConsoleFrontEnd::Style::Text, true, 200);
  resumed.download("p.rar", 5 * 1024 * 1024, 0.0625, 51);
  // At 60 %, ten hundredths have arrived in 0.625 s, again 819.20 KB/s. Counting the half that was
  // already there would give 4.80 MB/s. The 2.5 s left round up to 0:03.
  EXPECT_NE(resumed.output().find("\rp.rar   60%  3.00 MB of 5.00 MB  819.20 KB/s  0:03 left\x1b[K"), std::string::npos)
      << resumed.output();
  // Narrower: the time left and the speed give way before the sizes.
  Console narrow(ConsoleFrontEnd::Style::Text, true, 40);
  narrow.download("p.rar", 5 * 1024 * 1024, 0.0625);
  // At width 40 the line may fill 39 columns. Name, percentage and sizes take 31; the speed would
  // make it 44 and the time left 55, so both are dropped.
  EXPECT_NE(narrow.output().find("\rp.rar   50%  2.50 MB of 5.00 MB\x1b[K"), std::string::npos);
}

TEST(ConsoleFrontEndText, BoxesAndLogEntriesGoToStandardErrorAfterClearingTheLiveLine) {
  Console c(ConsoleFrontEnd::Style::Text, true, 80);
  c.front->setProgressRange(0, 100);
  // Puts a live line on the terminal, so that the log entry has something to clear.
  c.front->showStatusText("Status: Downloading a.rar...\r\nInfo: 0.01 KB of 1.00 KB downloaded \r\nProgress: 1%");
  c.front->showErrorLogEntry("a.rar: connection refused\n");
  MessageBoxRequest box;
  box.caption = "Error";
  box.text = "Failed to download file.";
  box.buttons = MessageButtons::OkCancel;
  // Nobody is asked: the box is printed and Ok is returned, although Cancel is on offer.
  EXPECT_EQ(c.front->showMessageBox(box), MessageAnswer::Ok);
  c.front->playGuideScene(1);
  // The log entry gets the program name in front and keeps its single line feed; the box gets its
  // caption in brackets. The guide scene prints nothing.
  EXPECT_EQ(c.errors(), "tool: a.rar: connection refused\n[Error] Failed to download file.\n");
  const std::string out = c.output();
  // The output ends with the clearing, so the live line is not drawn again after the messages.
  EXPECT_EQ(out.substr(out.size() - 4), "\r\x1b[K");
}

TEST(ConsoleFrontEndText, GrfEntriesAndRepackAreProgressNotLines) {
  Console c(ConsoleFrontEnd::Style::Text, true, 80);
  c.front->showStatusText("Status: Extracting p.grf...\r\nInfo:------\r\nProgress:-----");
  c.front->setProgressRange(0, 4);
  for (int i = 0; i < 4; ++i) {
    c.now += 1;
    // The run counts entries from 0, and the live line adds one: "0 of 4" is shown as 1 of 4, or
    // 25 %. The label p.grf comes from the "Extracting" status before, not from the entry's own
    // name.
    c.front->showStatusText("Status: data\\" + std::to_string(i) + ".txt...\r\nInfo: " + std::to_string(i) +
                            " of 4 extracted\r\nProgress:-----");
  }
  c.front->showStatusText("Status: Repacking files...\r\nInfo:-----\r\nProgress:-----");
  for (int i = 1; i <= 2; ++i) {
    c.now += 1;
    // Repacking already counts from 1, so its numbers are shown unchanged.
    c.front->showStatusText("Status: Repacking files... / From p.grf\r\nInfo: data\\" + std::to_string(i) +
                            ".txt\r\nProgress: " + std::to_string(i) + " of 2");
  }
  // Clears the last live line and prints no result text in this style.
  c.front->finish(0, "completed");
  EXPECT_EQ(c.output(), "Status: Extracting p.grf...\n"
                        "\rp.grf   25%  1 of 4 extracted\x1b[K\rp.grf   50%  2 of 4 extracted\x1b[K"
                        "\rp.grf   75%  3 of 4 extracted\x1b[K\rp.grf  100%  4 of 4 extracted\x1b[K"
                        "\r\x1b[KStatus: Repacking files...\n"
                        "\rRepacking files   50%  1 of 2\x1b[K\rRepacking files  100%  2 of 2\x1b[K\r\x1b[K");
}

TEST(ConsoleFrontEndQuiet, OnlyErrorsAndTheResult) {
  // Told that it writes to a terminal, yet the quiet style must draw no live line.
  Console c(ConsoleFrontEnd::Style::Quiet, true, 80);
  c.download("a.rar", 1000, 0.5);
  c.front->showErrorLogEntry("Failed to extract x [code: 2, nope]\n");
  c.front->showStatusText("Status: Patch process complete at number 3.\r\nInfo:-----\r\nProgress:-----");
  c.front->finish(0, "completed");
  // Of all the status texts only the closing one gets through, without its dashed lines.
  EXPECT_EQ(c.output(), "Status: Patch process complete at number 3.\n");
  EXPECT_EQ(c.errors(), "tool: Failed to extract x [code: 2, nope]\n");
}

TEST(ConsoleFrontEndJson, OneObjectPerEvent) {
  Console c(ConsoleFrontEnd::Style::Json);
  c.front->showStatusText(kNoUpdates);
  c.front->setProgressRange(0, 100);
  // Writes no object by itself. Its name and byte counts appear in the progress object of the next
  // status text; 814 of 4096 bytes is 19.9 %, given as 20.
  c.front->showDownloadProgress("d\xe9j\xe0/\"q\".rar", 814, 4096);
  c.front->showStatusText(
      "Status: Downloading d\xe9j\xe0/\"q\".rar...\r\nInfo: 0.79 KB of 4.00 KB downloaded \r\nProgress: 20%");
  c.front->showStatusText("Status: Extracting p.grf...\r\nInfo:------\r\nProgress:-----");
  // Becomes an extract event named after p.grf from the status before, with "a\\b" as the item. "0
  // of 2" is reported as one done, 50 %.
  c.front->showStatusText("Status: a\\b...\r\nInfo: 0 of 2 extracted\r\nProgress:-----");
  MessageBoxRequest box;
  box.caption = "Error";
  box.text = "Failed to get /downloads/patchlist1.txt";
  // Icon and buttons were left at their defaults, which come out as "none" and "ok".
  c.front->showMessageBox(box);
  // Valid UTF-8 is passed through, the tab and the control byte are escaped, and the closing line
  // feed is dropped.
  c.front->showErrorLogEntry("\xc3\xa9\t\x01\n");
  // Leaves no object in the expected output.
  c.front->playGuideScene(3);
  c.front->finish(1, "failed");
  EXPECT_EQ(c.output(),
            "{\"event\":\"status\",\"text\":\"Status: No new updates.\\r\\nInfo:-----\\r\\nProgress:-----\"}\n"
            "{\"event\":\"progress\",\"kind\":\"download\",\"name\":\"d\\u00e9j\\u00e0/\\\"q\\\".rar\",\"percent\":20,"
            "\"bytes\":814,\"total\":4096,\"text\":\"Status: Downloading d\\u00e9j\\u00e0/\\\"q\\\".rar...\\r\\nInfo: "
            "0.79 KB of 4.00 KB downloaded \\r\\nProgress: 20%\"}\n"
            "{\"event\":\"status\",\"text\":\"Status: Extracting p.grf...\\r\\nInfo:------\\r\\nProgress:-----\"}\n"
            "{\"event\":\"progress\",\"kind\":\"extract\",\"name\":\"p.grf\",\"item\":\"a\\\\b\",\"percent\":50,"
            "\"done\":1,\"total\":2,\"text\":\"Status: a\\\\b...\\r\\nInfo: 0 of 2 extracted\\r\\nProgress:-----\"}\n"
            "{\"event\":\"box\",\"caption\":\"Error\",\"text\":\"Failed to get /downloads/patchlist1.txt\","
            "\"icon\":\"none\",\"buttons\":\"ok\",\"default\":\"ok\"}\n"
            "{\"event\":\"error\",\"text\":\"\xc3\xa9\\t\\u0001\"}\n"
            "{\"event\":\"end\",\"exit\":1,\"result\":\"failed\"}\n");
  // In this style log entries and boxes join the other events on standard output, so a reader has
  // one stream to follow.
  EXPECT_EQ(c.errors(), "");
}

TEST(ConsoleText, PrintableColumnsAndJson) {
  struct Case {
    std::string in, printable, json;
    std::size_t columns;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x9b31m"
  // would read as one oversized escape. Bytes that are not valid UTF-8 are treated one by one as
  // Latin-1, so the surrogate's three bytes take three columns and only the last, a control code,
  // turns into "?". The UTF-8 form of a control code becomes a single "?" for the terminal but
  // stays as it is in JSON.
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
    // Measured on the raw text, where a control character counts as the one column its "?" will
    // take.
    EXPECT_EQ(terminalColumns(k.in), k.columns) << k.in;
  }
}

} // namespace
