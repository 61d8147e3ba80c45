// The window while a patch run works: the progress bar's colours, the
// question on close (and on Escape), the refusal on start, the run's boxes
// against the quit question, a quit during the guide's scene, a long patch
// name in the status box and the notice page repainted where a box or the
// guide was. These need the real patch run; while the run is still a
// placeholder (it reports nothing) they are skipped.
#include "gui_session.h"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gui_testing;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

const char *const kTitle = "Drovik-Pelora - Patcher";
constexpr int kWx = 262, kWy = 134;
constexpr Rgb kBar{250, 152, 9}, kBarBackground{2, 2, 2};

const TestSkin::Button &button(const char *name) {
  for (const TestSkin::Button &b : TestSkin::buttons)
    if (std::string(b.name) == name) return b;
  throw std::runtime_error(name);
}
int cx(const TestSkin::Button &b) { return kWx + b.x + b.w / 2; }
int cy(const TestSkin::Button &b) { return kWy + b.y + b.h / 2; }

const char *const kBusy = "A patch run is already working in this folder.";

// Every file and folder below ROOT with its size ("/" for folders).
std::map<std::string, std::string> treeOf(const std::string &root) {
  std::map<std::string, std::string> tree;
  for (const auto &e : fs::recursive_directory_iterator(root))
    tree[fs::relative(e.path(), root).string()] =
        e.is_regular_file() ? std::to_string(fs::file_size(e.path())) : std::string("/");
  return tree;
}

// pelora-patch patching GAME from SERVER in the background, its output to
// OUT; killed when it goes out of scope.
struct ConsolePatcher {
  ConsolePatcher(const std::string &game, const std::string &server, const std::string &out) {
    const std::string program = testing_support::binPath("pelora-patch");
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(program.c_str(), "pelora-patch", "--dir", game.c_str(), "--server", server.c_str(),
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
  }
  ~ConsolePatcher() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

} // namespace

class PatchingWindowTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    if (!patchRunIsReal()) GTEST_SKIP() << "the patch run is still a placeholder that downloads nothing";
    writeTestSkin(game());
    // One patch of 200000 bytes whose download stops halfway and stays open.
    serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD big.rar\r\n");
    serveFile(serverRoot(), "/downloads/big.rar", std::string(200000, 'r'));
    server->setFault("/downloads/big.rar", testing_support::HttpFault::Stall, 100000);
    writeFile(game() + "/patcher.file", "0");
    pid = startLauncher();
    ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
    ASSERT_TRUE(waitForStatus("Status: Downloading big.rar...", 45000)) << readFile(folder() + "/launcher.out");
  }
  int pid = -1;
};

TEST_F(PatchingWindowTest, ProgressBarShowsItsColoursDuringADownload) {
  // Half the file has arrived: the bar colour over the left half, the
  // background colour over the right.
  EXPECT_TRUE(waitForScreen("download-progress", [](const Image &s) {
    const int y = kWy + TestSkin::barY + TestSkin::barH / 2;
    return s.at(kWx + TestSkin::barX + 5, y) == kBar &&
           s.at(kWx + TestSkin::barX + TestSkin::barW * 4 / 10, y) == kBar &&
           s.at(kWx + TestSkin::barX + TestSkin::barW * 6 / 10, y) == kBarBackground &&
           s.at(kWx + TestSkin::barX + TestSkin::barW - 5, y) == kBarBackground;
  }));
}

TEST_F(PatchingWindowTest, CloseAsksFirstCancelKeepsPatchingOkStopsAndQuits) {
  click(cx(button("close")), cy(button("close")));
  auto box = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(box);
  screenshot("quit-question");
  key(*box, "Escape"); // Cancel: nothing changes
  EXPECT_TRUE(waitWindowGone("Patch in progress"));
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(windowExists(kTitle));

  click(cx(button("cancel")), cy(button("cancel")));
  box = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(box);
  key(*box, "Return"); // OK
  EXPECT_EQ(waitExit(pid, 10000), 0);
  EXPECT_TRUE(waitForStatus("Status: Canceled\r\nInfo:-----\r\nProgress:-----", 100));
  EXPECT_FALSE(fs::exists(game() + "/patcher/error.log"));
}

TEST_F(PatchingWindowTest, EscapeIsCloseWithItsQuestion) {
  const auto window = waitForWindow(kTitle);
  ASSERT_TRUE(window);
  key(*window, "Escape");
  const auto box = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(box);
  key(*box, "Escape"); // Cancel: patching goes on
  EXPECT_TRUE(waitWindowGone("Patch in progress"));
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(windowExists(kTitle));
}

TEST_F(PatchingWindowTest, StartWhilePatchingIsRefused) {
  writeFile(game() + "/dProtect.exe", "#!/bin/sh\ntouch started.txt\n");
  fs::permissions(game() + "/dProtect.exe", fs::perms::owner_all);
  click(cx(button("startgame")), cy(button("startgame")));
  const auto box = waitForWindow("Error", 5000);
  ASSERT_TRUE(box);
  screenshot("start-refused");
  key(*box, "Return");
  EXPECT_TRUE(waitWindowGone("Error"));
  EXPECT_TRUE(running(pid));
  ::usleep(300 * 1000);
  EXPECT_FALSE(fs::exists(game() + "/started.txt"));
}

// One patch run per game folder: pelora-patch started while the launcher
// patches ends at once, touching nothing.
TEST_F(PatchingWindowTest, PeloraPatchBesideTheLauncherIsRefused) {
  // The launcher's download may still be arriving in its temporary file.
  const auto outsideTemp = [this] {
    auto tree = treeOf(game());
    for (auto it = tree.begin(); it != tree.end();)
      it = it->first.rfind("patcher/tmp/", 0) == 0 ? tree.erase(it) : std::next(it);
    return tree;
  };
  // The download has reached the point where the server stops sending: the
  // launcher's partial file no longer grows (on a loaded machine it still
  // did when the status first named the file).
  ASSERT_TRUE(waitForStatus("Status: Downloading big.rar...\r\nInfo: 97.66 KB of", 20000));
  const auto before = outsideTemp();
  const auto r = testing_support::runCommand(
      {testing_support::binPath("pelora-patch"), "--dir", game(), "--server", server->url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("pelora-patch: ") + kBusy + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(outsideTemp(), before);
  EXPECT_TRUE(running(pid));
}

// ... and the launcher started while pelora-patch patches says so in a box,
// ends with status 1 and leaves the folder (the other run's log) as it was.
TEST_F(LauncherTest, LauncherBesidePeloraPatchIsRefused) {
  if (!patchRunIsReal()) GTEST_SKIP() << "the patch run is still a placeholder that downloads nothing";
  writeTestSkin(game());
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD big.rar\r\n");
  serveFile(serverRoot(), "/downloads/big.rar", std::string(200000, 'r'));
  server->setFault("/downloads/big.rar", testing_support::HttpFault::Stall, 100000);
  writeFile(game() + "/patcher.file", "0");
  fs::copy_file(std::string(PELORA_BIN_DIR) + "/HarrowVFS.so", game() + "/HarrowVFS.so");
  ConsolePatcher console(game(), server->url(), folder() + "/console.out");
  bool downloading = false;
  for (int i = 0; i < 500 && !downloading; ++i) {
    for (const std::string &request : server->requests())
      downloading = downloading || request == "GET /downloads/big.rar";
    ::usleep(20 * 1000);
  }
  ASSERT_TRUE(downloading) << readFile(folder() + "/console.out");
  writeFile(game() + "/patcher/error.log", "the other run's log");
  const auto before = treeOf(game());

  const int pid = startLauncher();
  const auto box = waitForWindow("Error", 30000);
  ASSERT_TRUE(box) << readFile(folder() + "/launcher.out");
  screenshot("run-busy");
  EXPECT_EQ(boxes(), std::vector<std::string>{std::string("Error\n") + kBusy});
  EXPECT_FALSE(windowExists(kTitle));
  key(*box, "Return");
  EXPECT_EQ(waitExit(pid, 5000), 1);
  EXPECT_EQ(treeOf(game()), before);
  EXPECT_EQ(readFile(game() + "/patcher/error.log"), "the other run's log");
}

TEST_F(LauncherTest, BoxFromTheRunBlocksOnlyTheRun) {
  if (!patchRunIsReal()) GTEST_SKIP() << "the patch run is still a placeholder that downloads nothing";
  writeTestSkin(game());
  fs::remove(serverRoot() + "/downloads/patchlist1.txt"); // the list is missing: the run shows a box
  const int pid = startLauncher();
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  const auto box = waitForWindow("Error", 30000);
  ASSERT_TRUE(box);
  // The window answers the pointer while the run waits for the box.
  const TestSkin::Button &start = button("startgame");
  moveMouse(cx(start) - 3, cy(start) - 3);
  moveMouse(cx(start), cy(start));
  EXPECT_TRUE(
      waitForScreen("hover-behind-box", [&](const Image &s) { return s.at(cx(start), cy(start)) == start.hover; }));
  // The box comes after the last try, with the reason already in the status,
  // where it stays once the box is answered.
  const char *const failed = "Status: Failed to get patch list.\r\nInfo: HTTP status 404\r\nProgress:-----";
  EXPECT_TRUE(waitForStatus(failed, 300));
  key(*box, "Return");
  EXPECT_TRUE(waitForStatus(failed, 5000));
  EXPECT_TRUE(running(pid));
}

TEST_F(LauncherTest, QuitWhileTheRunWaitsForItsBoxEndsPromptly) {
  if (!patchRunIsReal()) GTEST_SKIP() << "the patch run is still a placeholder that downloads nothing";
  writeTestSkin(game());
  fs::remove(serverRoot() + "/downloads/patchlist1.txt");
  const int pid = startLauncher();
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  ASSERT_TRUE(waitForWindow("Error", 30000));
  // The run is waiting for its box: close asks, and OK ends the launcher
  // without waiting for the box.
  click(cx(button("close")), cy(button("close")));
  const auto question = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(question);
  key(*question, "Return");
  EXPECT_EQ(waitExit(pid, 10000), 0);
  EXPECT_TRUE(waitForStatus("Status: Canceled", 100));
}

TEST_F(LauncherTest, QuitDuringTheDownloadSceneEndsAtOnce) {
  if (!patchRunIsReal()) GTEST_SKIP() << "the patch run is still a placeholder that downloads nothing";
  writeTestSkin(game());
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD big.rar\r\n");
  serveFile(serverRoot(), "/downloads/big.rar", std::string(1000, 'r'));
  writeFile(game() + "/patcher.file", "0");
  // With the notice page, as a player has it: the web engine does not hold the end up.
  const std::string st = readFile(game() + "/patcher/skin_pelora/tessarin.style");
  writeFile(game() + "/patcher/skin_pelora/tessarin.style",
            st + "[notice]\r\nxcoord=20\r\nycoord=40\r\nwidth=460\r\nheight=250\r\n");
  serveFile(serverRoot(), "/notice/index.php", "<html><body style=\"background:#12a44a\">x</body></html>");
  // A sanitizer build's leak check at the end crashes on the web engine's
  // threads still running (the page is loading); address and undefined-
  // behaviour checks stay on. Without a sanitizer nothing reads this.
  const int pid = startLauncher({"PELORA_NO_WEB_VIEW", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  // The welcome scene is over once the window shows: this is the download scene.
  ASSERT_TRUE(waitForWindow("Drovik", 10000));
  click(cx(button("close")), cy(button("close")));
  const auto question = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(question);
  key(*question, "Return");
  // The window and the guide go at once, the process within a second (a
  // loaded machine gets some slack; the scene alone lasts ten).
  EXPECT_TRUE(waitWindowGone(kTitle, 500));
  EXPECT_TRUE(waitWindowGone("Drovik", 500));
  EXPECT_EQ(waitExit(pid, 2000), 0) << readFile(folder() + "/launcher.out") << readFile(folder() + "/status.log")
                                    << readFile(folder() + "/boxes.log");
  EXPECT_EQ(readFile(game() + "/patcher.file"), "0");
}

TEST_F(PatchingWindowTest, BoxOfTheRunWaitsWhileTheQuitQuestionIsOpen) {
  click(cx(button("close")), cy(button("close")));
  const auto question = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(question);
  // The server goes away: the download fails and the run has a box to show.
  server.reset();
  EXPECT_FALSE(waitForWindow("Error", 3000)) << "the run's box came over the open question";
  screenshot("question-alone");
  // The question still answers; Cancel keeps the launcher, and then the
  // run's box comes, on top and answering.
  key(*question, "Escape");
  EXPECT_TRUE(waitWindowGone("Patch in progress"));
  const auto error = waitForWindow("Error", 10000);
  ASSERT_TRUE(error) << readFile(folder() + "/launcher.out");
  screenshot("run-box-after-the-question");
  // The failed download is fatal: once its box is answered the launcher ends.
  key(*error, "Return");
  const std::optional<int> status = waitExit(pid, 5000);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  const std::vector<std::string> shown = boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].rfind("Patch in progress\n", 0), 0u) << shown[0];
  EXPECT_EQ(shown[1], "Error\nFailed to download file.");
}

TEST_F(LauncherTest, LongPatchNameKeepsTheStatusToThreeLines) {
  if (!patchRunIsReal()) GTEST_SKIP() << "the patch run is still a placeholder that downloads nothing";
  writeTestSkin(game());
  // A status box tall enough for a fourth line, should the name wrap, clear
  // of the frame and the bar so that only its text is dark.
  const std::string style = readFile(game() + "/patcher/skin_pelora/tessarin.style");
  writeFile(game() + "/patcher/skin_pelora/tessarin.style",
            "[text]\r\nxcoord=26\r\nycoord=150\r\nwidth=448\r\nheight=100\r\n" + style);
  const std::string name = "a-patch-with-a-long-name-that-would-wrap-in-the-status-box.rar";
  ASSERT_EQ(name.size(), 62u);
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD " + name + "\r\n");
  serveFile(serverRoot(), "/downloads/" + name, std::string(200000, 'r'));
  server->setFault("/downloads/" + name, testing_support::HttpFault::Stall, 100000);
  writeFile(game() + "/patcher.file", "0");
  const int pid = startLauncher();
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  ASSERT_TRUE(waitForStatus("Status: Downloading " + name + "...", 45000)) << readFile(folder() + "/launcher.out");
  // Status, Info and Progress: one line each, the name cut in its middle.
  EXPECT_TRUE(
      waitForScreen("long-name", [&](const Image &s) { return textLinesIn(s, kWx + 26, kWy + 150, 448, 100) == 3; }));
  EXPECT_TRUE(running(pid));
}

// While a patch downloads, the window's text says how fast and how long it
// still takes, after the fixed text of the Info and Progress lines.
TEST_F(LauncherTest, DownloadShowsItsSpeedAndTimeLeft) {
  if (!patchRunIsReal()) GTEST_SKIP() << "the patch run is still a placeholder that downloads nothing";
  writeTestSkin(game());
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD slow.rar\r\n");
  // A byte every 12 ms: most of it arrives during the guide's 10 s scene,
  // the rest after.
  serveFile(serverRoot(), "/downloads/slow.rar", std::string(1200, 'r'));
  server->setFault("/downloads/slow.rar", testing_support::HttpFault::Drip, 12);
  writeFile(game() + "/patcher.file", "0");
  const int pid = startLauncher();
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  const std::string start = "Status: Downloading slow.rar...\r\nInfo: ";
  std::string shown;
  for (int waited = 0; waited < 60000 && shown.empty(); waited += 100) {
    for (const std::string &t : statusTexts())
      if (t.rfind(start, 0) == 0 && t.find(" KB downloaded at ") != std::string::npos &&
          t.find(" left") != std::string::npos)
        shown = t;
    ::usleep(100 * 1000);
  }
  ASSERT_FALSE(shown.empty()) << readFile(folder() + "/launcher.out") << readFile(folder() + "/status.log");
  // "Info: 1.23 KB of 3.91 KB downloaded at 0.49 KB/s", "Progress: 31%, 0:05 left"
  double done = 0, total = 0, speed = 0;
  int percent = 0, minutes = 0, seconds = 0;
  char unit[3] = {};
  EXPECT_EQ(std::sscanf(shown.c_str() + start.size(),
                        "%lf KB of %lf KB downloaded at %lf %2s/s\r\nProgress: %d%%, %d:%d left", &done, &total, &speed,
                        unit, &percent, &minutes, &seconds),
            7)
      << shown;
  EXPECT_DOUBLE_EQ(total, 1.17);
  EXPECT_GT(speed, 0);
  waitForScreen(
      "download-speed", [](const Image &) { return true; }, 0);
  EXPECT_TRUE(running(pid));
}

// The notice page: one colour over the notice rectangle of the test skin.
class NoticePageTest : public LauncherTest {
protected:
  static constexpr int nx = 20, ny = 40, nw = 460, nh = 250;
  static constexpr Rgb kPage{18, 164, 74};
  void SetUp() override {
    LauncherTest::SetUp();
    if (!patchRunIsReal()) GTEST_SKIP() << "the patch run is still a placeholder that downloads nothing";
    writeTestSkin(game());
    const std::string style = readFile(game() + "/patcher/skin_pelora/tessarin.style");
    writeFile(game() + "/patcher/skin_pelora/tessarin.style",
              style + "[notice]\r\nxcoord=" + std::to_string(nx) + "\r\nycoord=" + std::to_string(ny) +
                  "\r\nwidth=" + std::to_string(nw) + "\r\nheight=" + std::to_string(nh) + "\r\n");
    serveFile(serverRoot(), "/notice/index.php",
              "<!DOCTYPE html><html><body style=\"margin:0;background:#12a44a\"></body></html>");
  }
  // Every point of a 10-pixel grid over the page shows the page's colour.
  static bool pageShown(const Image &s) {
    for (int py = ny + 5; py < ny + nh - 5; py += 10)
      for (int px = nx + 5; px < nx + nw - 5; px += 10)
        if (!(s.at(kWx + px, kWy + py) == kPage)) return false;
    return true;
  }
  int startWithThePage() {
    const int pid = startLauncher({"PELORA_NO_WEB_VIEW"});
    EXPECT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
    return pid;
  }
};

TEST_F(NoticePageTest, RepaintedWhereABoxWas) {
  // The list is missing: the run's box comes over the page once it shows.
  fs::remove(serverRoot() + "/downloads/patchlist1.txt");
  const int pid = startWithThePage();
  const auto box = waitForWindow("Error", 30000);
  ASSERT_TRUE(box);
  ASSERT_TRUE(waitForScreen(
      "page-under-box",
      [&](const Image &s) {
        // The page shows around the box.
        return s.at(kWx + nx + 5, kWy + ny + 5) == kPage && s.at(kWx + nx + nw - 5, kWy + ny + 5) == kPage;
      },
      20000))
      << readFile(folder() + "/launcher.out");
  key(*box, "Return");
  EXPECT_TRUE(waitWindowGone("Error"));
  EXPECT_TRUE(waitForScreen("page-after-box", pageShown, 3000));
  EXPECT_TRUE(running(pid));
}

TEST_F(NoticePageTest, RepaintedWhereTheGuideWas) {
  // A run that only deletes a file: it ends with the finished scene, whose
  // guide stands over the page and then goes.
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD old.txt*\r\n");
  writeFile(game() + "/old.txt", "old");
  writeFile(game() + "/patcher.file", "0");
  const int pid = startWithThePage();
  ASSERT_TRUE(waitForStatus("Status: Patch process complete at number 1.", 30000))
      << readFile(folder() + "/launcher.out");
  const auto guide = waitForWindow("Drovik", 10000);
  ASSERT_TRUE(guide);
  // The guide stands at 320, 240 of the screen, over the page.
  EXPECT_TRUE(waitForScreen(
      "guide-over-page",
      [&](const Image &s) {
        return windowPosition(*guide) == std::pair<int, int>(320, 240) && !(s.at(400, 300) == kPage);
      },
      10000));
  EXPECT_TRUE(waitWindowGone("Drovik", 30000));
  EXPECT_TRUE(waitForScreen("page-after-guide", pageShown, 3000));
  EXPECT_TRUE(running(pid));
}
