// pelora-patch, the headless front end, as a user runs it: against a stock
// web server (nginx, started here with its own configuration) and against
// the test server for the failure and fatal exit statuses.
#include "platform/file.h"
#include "platform/file_ops.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <pty.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::binPath;
using testing_support::fixturePath;
using testing_support::freePort;
using testing_support::HttpFault;
using testing_support::HttpTestServer;
using Nginx = testing_support::NginxServer;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

namespace {

// The tests mix paths relative to the working directory with paths below folder(), and both mean
// the same place: "srv/downloads" is what a server given folder() + "/srv" serves.
class PeloraPatchToolTest : public testing_support::TempFolderTest {
protected:
  // Runs the tool once on the game folder and returns its exit status and both output streams.
  // EXTRA follows the fixed options, so a test can add switches such as --json.
  testing_support::CommandResult patch(const std::string &server, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {binPath("pelora-patch"), "--dir", folder() + "/game", "--server", server};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runCommand(argv);
  }
};

// The list has two archives to unpack and two entries ending in an asterisk, which remove a folder
// and a file. The second run shows that the recorded number keeps finished entries from being
// applied again.
TEST_F(PeloraPatchToolTest, PatchesAGameFromNginx) {
  fs::create_directories("srv/downloads/2026");
  fs::copy_file(fixturePath("rar/rar4-store-folders.rar"), "srv/downloads/2026/first.rar");
  fs::copy_file(fixturePath("rar/rar5-store.rar"), "srv/downloads/second.rar");
  writeFile("srv/downloads/patchlist1.txt",
            "// demo list\n1 FLD 2026/first.rar\n2 FLD second.rar\n3 FLD testemptydir\\*\n4 FLD old.txt*\n");
  // Present before the run, so that its absence afterwards proves entry 4 did something.
  writeFile("game/old.txt", "old");
  Nginx nginx(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(nginx.running()) << readFile(folder() + "/nginx/error.log");

  auto first = patch(nginx.url());
  EXPECT_EQ(first.status, 0) << first.err;
  // The archive is 814 bytes, and 814 / 1024 = 0.795, shown as 0.79.
  EXPECT_THAT(first.out, HasSubstr("Status: Downloaded 2026/first.rar...\nInfo: 0.79 KB\n"));
  EXPECT_THAT(first.out, HasSubstr("Status: Patch process complete at number 4.\n"));
  // No guide character here: its scenes show nothing.
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(readFile("game/testdir/test.txt"), "test text file\r\n");
  EXPECT_EQ(readFile("game/cebula.txt").size(), 814u);
  EXPECT_FALSE(platform::pathExists("game/testemptydir"));
  EXPECT_FALSE(platform::pathExists("game/old.txt"));
  // The downloaded archive does not stay behind once it is applied.
  EXPECT_FALSE(platform::pathExists("game/first.rar"));
  // The number of the last entry applied, as plain text; the next run starts from it.
  EXPECT_EQ(readFile("game/patcher.file"), "4");
  EXPECT_TRUE(platform::isFolder("game/patcher"));

  // Same list, same folder: with 4 already recorded there is nothing to do, and this one line is
  // the whole output.
  auto second = patch(nginx.url());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Status: No new updates.\n");
  EXPECT_EQ(second.err, "");
}

TEST_F(PeloraPatchToolTest, ExitStatusTellsFailureFromFatalEnd) {
  fs::create_directories("srv/downloads");
  platform::createFolder("game");
  HttpTestServer server(folder() + "/srv");

  // The list is missing: the run ends on a failure.
  auto failed = patch(server.url());
  EXPECT_EQ(failed.status, 1);
  // The box says again what the error-log entry says: it is not printed twice.
  EXPECT_EQ(failed.err, "pelora-patch: Failed to get /downloads/patchlist1.txt: HTTP status 404\n");
  EXPECT_EQ(failed.out, "Status: Failed to get patch list.\nInfo: HTTP status 404\n");

  // A parse fault is fatal: status 2, the message on standard error and in the log.
  writeFile("srv/downloads/patchlist1.txt", "0 FLD zero.rar\n");
  auto fatal = patch(server.url());
  EXPECT_EQ(fatal.status, 2);
  const std::string message = "Patch list parse error (expected non-zero patch number), around \"0 FLD zero.rar\"";
  EXPECT_EQ(fatal.err, "[Error] " + message + "\n");
  EXPECT_EQ(readFile("game/patcher/error.log"), message + "\r\n");
  EXPECT_FALSE(platform::pathExists("game/patcher.file"));
}

// A stored item with one flipped bit, on a list line without sha256=: the
// archive reader would unpack it as good, the launcher treats it as a damaged
// archive. Nothing is applied or recorded, and the copy is deleted so that the
// next start downloads it again; the good archive then applies.
TEST_F(PeloraPatchToolTest, StoredItemThatDoesNotMatchItsCrcIsNeverApplied) {
  fs::create_directories("srv/downloads");
  fs::copy_file(fixturePath("rar/rar4-store-bitflip.rar"), "srv/downloads/p1.rar");
  writeFile("srv/downloads/patchlist1.txt", "1 FLD p1.rar\n");
  // A known starting number, so that the check after the damaged run can tell "unchanged" from
  // "never written".
  writeFile("game/patcher.file", "0");
  HttpTestServer server(folder() + "/srv");

  auto damaged = patch(server.url());
  EXPECT_EQ(damaged.status, 2) << damaged.err;
  EXPECT_EQ(damaged.err, "pelora-patch: p1.rar: testdir\\test.txt: stored data does not match its CRC\n"
                         "[Error] Header data broken: p1.rar\n[Error] Fatal error p1.rar\n");
  // The same three messages as on standard error, in the same order, but without their prefixes
  // and with CR LF.
  EXPECT_EQ(readFile("game/patcher/error.log"),
            "p1.rar: testdir\\test.txt: stored data does not match its CRC\r\nHeader data broken: p1.rar\r\n"
            "Fatal error p1.rar\r\n");
  EXPECT_EQ(readFile("game/patcher.file"), "0");
  EXPECT_FALSE(platform::pathExists("game/testdir"));
  EXPECT_FALSE(platform::pathExists("game/test.txt"));
  EXPECT_FALSE(platform::pathExists("game/p1.rar"));

  // The damaged copy is still at this path, and copy_file reports an error for an existing target
  // unless told to overwrite. The list is left as it was, so entry 1 is simply tried again.
  fs::copy_file(fixturePath("rar/rar4-store-folders.rar"), "srv/downloads/p1.rar",
                fs::copy_options::overwrite_existing);
  auto good = patch(server.url());
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(readFile("game/testdir/test.txt"), "test text file\r\n");
  EXPECT_EQ(readFile("game/patcher.file"), "1");
}

// A failed request says why on standard error and in the error log, beside
// the status text and box the window would show.
TEST_F(PeloraPatchToolTest, FailedRequestsSayWhy) {
  fs::create_directories("srv/downloads");
  writeFile("srv/downloads/patchlist1.txt", "1 FLD a.rar\n");
  writeFile("srv/downloads/a.rar", "not much of a patch");
  struct Case {
    const char *name;
    std::string path; // the request broken
    HttpFault fault;  // None: no server at all
    std::string reason, status;
  } const cases[] = {
      {"refused", "", HttpFault::None, "Failed to get /downloads/patchlist1.txt: connection refused",
       "Status: Failed to get patch list.\nInfo: connection refused\n"},
      {"list not found", "/downloads/patchlist1.txt", HttpFault::NotFound,
       "Failed to get /downloads/patchlist1.txt: HTTP status 404",
       "Status: Failed to get patch list.\nInfo: HTTP status 404\n"},
      {"list without length", "/downloads/patchlist1.txt", HttpFault::NoContentLength,
       "Failed to get /downloads/patchlist1.txt: no Content-Length",
       "Status: Failed to get patch list.\nInfo: no Content-Length\n"},
      {"patch not found", "/downloads/a.rar", HttpFault::NotFound, "Failed to get a.rar: HTTP status 404",
       "Status: Failed to get a.rar\n"},
      {"patch without length", "/downloads/a.rar", HttpFault::NoContentLength, "Failed to get a.rar: no Content-Length",
       "Status: Failed to get a.rar\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("game");
    platform::createFolder("game");
    std::unique_ptr<HttpTestServer> server;
    std::string url = "http://127.0.0.1:" + std::to_string(freePort());
    if (c.fault != HttpFault::None) {
      server = std::make_unique<HttpTestServer>(folder() + "/srv");
      server->setFault(c.path, c.fault);
      url = server->url();
    }
    const auto run = patch(url);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr(c.status));
    EXPECT_THAT(run.err, HasSubstr("pelora-patch: " + c.reason + "\n"));
    EXPECT_THAT(readFile("game/patcher/error.log"), HasSubstr(c.reason + "\r\n"));
  }
}

// A server that refuses: each try is said once, on standard error, and the
// run ends with its status and the reason (standard error and output as a
// terminal shows them, in order).
TEST_F(PeloraPatchToolTest, RefusedServerSaysEachTryOnceAndEndsWithTheReason) {
  platform::createFolder("game");
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort());
  const auto run = runCommand({"/bin/sh", "-c", "exec \"$0\" --dir \"$1\" --server \"$2\" 2>&1",
                               binPath("pelora-patch"), folder() + "/game", url});
  EXPECT_EQ(run.status, 1);
  const std::string failed = "pelora-patch: Failed to get /downloads/patchlist1.txt: connection refused";
  EXPECT_EQ(run.out, failed + "; retrying in 1 s (retry 1 of 3)\n" + failed + "; retrying in 2 s (retry 2 of 3)\n" +
                         failed + "; retrying in 4 s (retry 3 of 3)\n" + failed + "\n" +
                         "Status: Failed to get patch list.\nInfo: connection refused\n");
}

// The run of one RAR patch whose output the tests below compare.
class PeloraPatchOutputTest : public PeloraPatchToolTest {
protected:
  void SetUp() override {
    PeloraPatchToolTest::SetUp();
    fs::create_directories("srv/downloads/2026/a-rather-long-folder-name");
    fs::copy_file(fixturePath("rar/rar4-store-folders.rar"), "srv/downloads/" + kPatch);
    writeFile("srv/downloads/patchlist1.txt", "1 FLD " + kPatch + "\n");
    server = std::make_unique<HttpTestServer>(folder() + "/srv");
  }
  // Also removes the recorded patch number, so that entry 1 is due again in the next run.
  void freshGame() {
    fs::remove_all("game");
    platform::createFolder("game");
  }
  // The run's JSON events, checked by python3: each line parses, progress
  // only grows; one summary line per event.
  std::vector<std::string> jsonSummary(const std::string &events) {
    // A failed assert ends python3 with a non-zero status and prints the event. Bytes may repeat
    // between two progress events but the percentage must rise, and the last event is never reset,
    // so the script suits a run with a single download. Status texts are cut at the first CR LF,
    // which drops the "Info:" line.
    const char *const script = R"(
import json, sys
last = None
for line in sys.stdin:
    e = json.loads(line)
    kind = e["event"]
    if kind == "status":
        print("status", e["text"].split("\r\n")[0])
    elif kind == "progress" and e["kind"] != "download":
        print("progress", e["kind"], e.get("phase", ""), e.get("name", ""))
    elif kind == "progress":
        assert 0 <= e["bytes"] <= e["total"], e
        assert e["percent"] == e["bytes"] * 100 // e["total"], e
        assert last is None or e["bytes"] >= last["bytes"], e
        last = e
        print("progress", e["kind"], e["phase"], e["name"], e["total"])
    elif kind == "box":
        print("box", e["caption"], e["text"], e["default"])
    elif kind == "end":
        print("end", e["exit"], e["result"])
    else:
        print(kind, e["text"])
if last:
    print("last progress", last["phase"], last["percent"], last["bytes"])
)";
    const auto check = runCommand({"/usr/bin/python3", "-c", script}, events);
    EXPECT_EQ(check.status, 0) << check.err << events;
    // Summary lines for progress leave out bytes and percentage, so those of one download are
    // identical: a hundred events in a row shrink to one entry. Only neighbours are merged; the
    // same line further on is kept.
    std::vector<std::string> lines;
    std::istringstream in(check.out);
    for (std::string line; std::getline(in, line);)
      if (lines.empty() || lines.back() != line) lines.push_back(line); // one line per run of progress
    return lines;
  }
  // 58 characters, longer than the 40 columns of the terminal test, so the live line there cannot
  // show it whole.
  const std::string kPatch = "2026/a-rather-long-folder-name/first-patch-of-the-year.rar";
  std::unique_ptr<HttpTestServer> server;
};

TEST_F(PeloraPatchOutputTest, TextAndQuietThroughAPipe) {
  struct Case {
    std::vector<std::string> options;
    // The entire standard output, compared exactly: through a pipe there may be no live line and
    // no escape sequence.
    std::string out;
  } const cases[] = {
      {{},
       "Status: Downloading " + kPatch + "...\n" + "Status: Downloaded " + kPatch +
           "...\nInfo: 0.79 KB\n"
           "Status: Processing downloaded patches...\n"
           "Status: Repack complete, now cleaning workspace...\n"
           "Status: Patch process complete at number 1.\n"},
      {{"--quiet"}, "Status: Patch process complete at number 1.\n"},
      {{"-q"}, "Status: Patch process complete at number 1.\n"},
  };
  for (const Case &c : cases) {
    freshGame();
    const auto run = patch(server->url(), c.options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile("game/patcher.file"), "1");
  }
}

TEST_F(PeloraPatchOutputTest, JsonEventsInOrder) {
  freshGame();
  const auto run = patch(server->url(), {"--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Real bytes: 100 reads of 814 / 100 bytes, then the last 14 bytes; the
  // download's last event has all of them.
  // First the plan of the downloads (one patch), then the download itself.
  EXPECT_THAT(run.out, ::testing::StartsWith("{\"event\":\"progress\",\"kind\":\"plan\",\"patches\":1,"));
  EXPECT_THAT(
      jsonSummary(run.out),
      ::testing::ElementsAre(
          "progress plan  ", "progress download begin " + kPatch + " 814", "progress download step " + kPatch + " 814",
          "progress download end " + kPatch + " 814", "status Status: Processing downloaded patches...",
          "status Status: Repack complete, now cleaning workspace...",
          "status Status: Patch process complete at number 1.", "end 0 completed", "last progress end 100 814"));

  // A failed run: its box, its status, its end.
  fs::remove("srv/downloads/patchlist1.txt");
  const auto failed = patch(server->url(), {"--json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "");
  const auto events = jsonSummary(failed.out);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "error Failed to get /downloads/patchlist1.txt: HTTP status 404");
  // The status keeps the reason and is set before the box is shown.
  EXPECT_EQ(events[1], "status Status: Failed to get patch list.");
  EXPECT_EQ(events[2], "box Error Failed to get /downloads/patchlist1.txt ok");
  EXPECT_EQ(events.back(), "end 1 failed");
}

// Runs ARGV on a pseudo-terminal COLUMNS wide; all it wrote, as the terminal
// got it (line feeds become CR LF there).
testing_support::CommandResult runOnTerminal(const std::vector<std::string> &argv, int columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::setenv("TERM", "xterm", 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::string out;
  char buffer[4096];
  platform::File terminal(master);
  std::int64_t n;
  while ((n = terminal.read(buffer, sizeof buffer)) > 0) // EIO once the program has closed the terminal
    out.append(buffer, static_cast<size_t>(n));
  terminal.close();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out, ""};
}

TEST_F(PeloraPatchOutputTest, LiveLineOnATerminalIsRewrittenInPlaceWithinItsWidth) {
  freshGame();
  const int columns = 40;
  const auto run =
      // One download at a time: every step of the download reaches the terminal.
      runOnTerminal(
          {binPath("pelora-patch"), "--dir", folder() + "/game", "--server", server->url(), "--downloads", "1"},
          columns);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string downloaded = "Status: Downloaded " + kPatch + "...\r\nInfo: 0.79 KB\r\n";
  // The live line sits between the download's status line and the next one,
  // which clears it first.
  const std::size_t start = run.out.find("Status: Downloading " + kPatch + "...\r\n");
  const std::size_t end = run.out.find("\r\x1b[K" + downloaded);
  ASSERT_NE(start, std::string::npos) << run.out;
  ASSERT_NE(end, std::string::npos) << run.out;
  std::istringstream live(run.out.substr(start, end - start));
  std::vector<std::string> draws;
  std::string draw;
  std::getline(live, draw, '\r'); // the status line
  std::getline(live, draw, '\r');
  while (std::getline(live, draw, '\r'))
    draws.push_back(draw);
  ASSERT_GE(draws.size(), 10u); // drawn again and again in the same place
  for (const std::string &d : draws) {
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d.substr(d.size() - 3), "\x1b[K");
    EXPECT_EQ(d.find('\n'), std::string::npos);
    EXPECT_LT(d.size() - 3, static_cast<size_t>(columns)) << d;
  }
  EXPECT_THAT(draws.back(), HasSubstr("98%"));             // real bytes: 800 of 814 before the last read
  EXPECT_THAT(draws.back(), ::testing::StartsWith("...")); // the long name gives way
  EXPECT_THAT(run.out, HasSubstr("Status: Patch process complete at number 1.\r\n"));
}

TEST_F(PeloraPatchToolTest, CommandLine) {
  auto help = runCommand({binPath("pelora-patch"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--main-archive NAME"));
  EXPECT_THAT(help.out, HasSubstr("--classic"));
  EXPECT_THAT(help.out, HasSubstr("{\"event\":\"end\",\"exit\":E,\"result\":R}"));
  auto version = runCommand({binPath("pelora-patch"), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pelora-patch (PeloraOnline) 1.0.0.0\n");

  // Usage errors end before anything in the folder is touched.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } const cases[] = {
      {{"--server", "ftp://x/y"}, "--server wants http://host:port or https://host:port, not ftp://x/y"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--dir"}, "option '--dir' needs a value"},
      {{"--quiet", "--json"}, "--quiet and --json do not go together"},
      {{"--downloads", "0"}, "--downloads wants a number from 1 to 32, not 0"},
      {{"--downloads", "33"}, "--downloads wants a number from 1 to 32, not 33"},
      {{"--downloads", "six"}, "--downloads wants a number from 1 to 32, not six"},
      {{"game"}, "extra operand 'game'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {binPath("pelora-patch")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = runCommand(argv);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pelora-patch: " + c.message + "; try 'pelora-patch --help'\n");
  }
  EXPECT_FALSE(platform::pathExists("patcher"));
}

// The man page names every option of --help and every JSON event.
TEST_F(PeloraPatchToolTest, ManPageCoversEveryOptionAndEvent) {
  const std::string page = readFile(fixturePath("../../docs/man/pelora-patch.1"));
  ASSERT_THAT(page, ::testing::StartsWith(".TH PELORA-PATCH 1 "));
  const auto help = runCommand({binPath("pelora-patch"), "--help"});
  std::set<std::string> options;
  for (std::size_t at = help.out.find("--"); at != std::string::npos; at = help.out.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < help.out.size() && (std::isalpha(static_cast<unsigned char>(help.out[end])) || help.out[end] == '-'))
      ++end;
    if (end > at + 2) options.insert(help.out.substr(at + 2, end - at - 2));
  }
  EXPECT_EQ(options.size(), 9u); // dir server main-archive classic downloads quiet json help version
  for (std::string option : options) {
    SCOPED_TRACE(option);
    for (std::size_t at = 0; (at = option.find('-', at)) != std::string::npos; at += 2)
      option.insert(at, "\\");
    EXPECT_THAT(page, HasSubstr("\\-\\-" + option));
  }
  for (const char *event : {"status", "progress", "box", "error", "end"})
    EXPECT_THAT(page, HasSubstr(std::string(".B ") + event + "\n.nf\n{\"event\":\"" + event + "\""));
}

} // namespace
