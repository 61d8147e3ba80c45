// The Win32 launcher's notice area under Wine and Xvfb: the system's browser
// control is hosted there, and with no page to show (no server, no control,
// no HTML engine: Wine here has none) the area shows our own page in the
// skin's colours with the notice address, never a blank. Checked by
// screenshots and by the area's log (PELORA_NOTICE_LOG). A Linux program run
// by the Windows build's CTest, like win32_launcher_test.
#include "../gtk/gui_session.h"
#include "support/loopback.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

using namespace gui_testing;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

const char *const kTitle = "Drovik-Pelora - Patcher";
// On a 1024 x 768 screen the window's top left corner.
constexpr int kWx = 262, kWy = 134;
constexpr int kBgX = kWx + 250, kBgY = kWy + 150;
// The notice area added to the test skin, over the background's top colour.
constexpr int kNoticeX = 20, kNoticeY = 30, kNoticeW = 260, kNoticeH = 120;
constexpr Rgb kAccent{250, 152, 9};

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// What the notice area shows in SHOT.
struct AreaLook {
  int background = 0, accent = 0, light = 0, colours = 0, pixels = 0;
  int lines = 0; // bands of rows with text, a single row without (in a descender) not ending one
};

AreaLook lookOfArea(const Image &shot) {
  AreaLook look;
  Rgb first = shot.at(kWx + kNoticeX, kWy + kNoticeY);
  bool uniform = true;
  int blankRows = 2;
  for (int y = kWy + kNoticeY; y < kWy + kNoticeY + kNoticeH; ++y) {
    bool text = false;
    for (int x = kWx + kNoticeX; x < kWx + kNoticeX + kNoticeW; ++x) {
      const Rgb c = shot.at(x, y);
      ++look.pixels;
      if (c == TestSkin::bgTop) ++look.background;
      if (near(c, kAccent, 40)) ++look.accent;
      if (c.r > 200 && c.g > 200 && c.b > 200) ++look.light;
      if (!(c == first)) uniform = false;
      text = text || near(c, kAccent, 40) || (c.r > 150 && c.g > 150 && c.b > 150);
    }
    if (text && blankRows >= 2) ++look.lines;
    blankRows = text ? 0 : blankRows + 1;
  }
  look.colours = uniform ? 1 : 2;
  return look;
}

// Our own page: the skin's colour over most of the area, the heading and the
// address in the accent colour, the rest in light text (the skin is dark):
// the heading, the message, the address and the hint apart (the lines of one
// wrapped paragraph run together), where the page that waits for the notice
// page has a line and the address.
bool showsOwnPage(const AreaLook &look) {
  return look.background > look.pixels * 6 / 10 && look.background < look.pixels && look.accent > 30 &&
         look.light > 30 && look.lines >= 4;
}

} // namespace

class Win32NoticeTest : public LauncherTest {
protected:
  void SetUp() override {
    windowsBin_ = env("PELORA_WINDOWS_BIN");
    wineRun_ = env("PELORA_WINE_RUN");
    if (windowsBin_.empty() || wineRun_.empty())
      GTEST_SKIP() << "run by the Windows build's tests (PELORA_WINDOWS_BIN, PELORA_WINE_RUN)";
    LauncherTest::SetUp();
    launcherProgram = folder() + "/start-PeloraOnline.sh";
    writeFile(launcherProgram, "#!/bin/sh\nexec \"" + wineRun_ + "\" \"" + windowsBin_ + "/PeloraOnline.exe\"\n");
    fs::permissions(launcherProgram, fs::perms::owner_all);
    // The display has no window manager: Wine is told so once for the prefix.
    const std::string prefix = env("PELORA_WINEPREFIX");
    const std::string mark = prefix + "/.pelora-unmanaged";
    if (!prefix.empty() && !fs::exists(mark)) {
      const auto r = testing_support::runCommand(
          {wineRun_, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      testing_support::runCommand({wineRun_, "--stop"});
      writeFile(mark, "");
    }
    writeTestSkin(game());
    const std::string style = game() + "/patcher/skin_pelora/tessarin.style";
    writeFile(style, readFile(style) + "[notice]\r\nxcoord=" + std::to_string(kNoticeX) +
                         "\r\nycoord=" + std::to_string(kNoticeY) + "\r\nwidth=" + std::to_string(kNoticeW) +
                         "\r\nheight=" + std::to_string(kNoticeH) + "\r\n");
    serveNothingNew(serverRoot(), game());
  }
  void TearDown() override {
    // Every Windows process of the prefix ends with the test, before its display.
    if (!wineRun_.empty()) testing_support::runCommand({wineRun_, "--stop"});
    LauncherTest::TearDown();
  }

  // Starts the launcher with the browser control allowed (the window tests'
  // session turns it off) and the area's log on, and waits for its window.
  void start(std::vector<std::string> extraEnv = {}) {
    extraEnv.insert(extraEnv.begin(), {"PELORA_NO_WEB_VIEW", "PELORA_NOTICE_LOG=" + noticeLogPath()});
    launcherPid_ = startLauncher(extraEnv);
    windowId_ = waitForWindow(kTitle, 60000).value_or("");
    ASSERT_FALSE(windowId_.empty()) << readFile(folder() + "/launcher.out");
  }

  std::string noticeLogPath() const { return folder() + "/notice.log"; }
  std::vector<std::string> noticeLog() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(noticeLogPath()));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  bool logged(const std::string &line) const {
    for (const std::string &l : noticeLog())
      if (l == line) return true;
    return false;
  }

  // Waits (past the area's bound of 4 s) for our own page in the area. Once
  // the area has shown anything, every later screenshot shows something
  // there, never one flat colour (a blank control, a blank page).
  bool waitForOwnPage(const std::string &name) {
    bool appeared = false;
    for (int waited = 0; waited < 15000; waited += 200) {
      const Image shot = screenshot(name);
      if (shot.at(kBgX, kBgY) == TestSkin::bgTop) {
        const AreaLook look = lookOfArea(shot);
        if (look.colours == 2)
          appeared = true;
        else if (appeared)
          ADD_FAILURE() << "a blank notice area after " << waited << " ms";
        if (showsOwnPage(look)) return true;
      }
      ::usleep(200 * 1000);
    }
    return false;
  }

  std::string uri(int port) const { return "http://127.0.0.1:" + std::to_string(port) + "/notice/index.php"; }

  int launcherPid_ = -1;
  std::string windowId_;
  std::string windowsBin_, wineRun_;
};

// Nothing answers at the notice address: the control reports the failed load,
// and our page says so.
TEST_F(Win32NoticeTest, ServerDownShowsOurPageWithTheNoticeAddress) {
  const int port = testing_support::freePort();
  start({"PELORA_SERVER_URL=http://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(waitForOwnPage("server-down")) << testing::PrintToString(noticeLog());
  EXPECT_TRUE(logged("navigate " + uri(port))) << testing::PrintToString(noticeLog());
  EXPECT_TRUE(logged("show page " + uri(port))) << testing::PrintToString(noticeLog());
  EXPECT_TRUE(logged("own page no-answer")) << testing::PrintToString(noticeLog());
  EXPECT_TRUE(windowExists(kTitle));
}

// The page starts to arrive and then nothing more comes: the area does not
// wait for it past its bound.
TEST_F(Win32NoticeTest, StalledPageShowsOurPageAfterTheBound) {
  serveFile(serverRoot(), "/notice/index.php", "<html><body>" + std::string(20000, 'x') + "</body></html>");
  server->setFault("/notice/index.php", testing_support::HttpFault::Stall, 100);
  start();
  ASSERT_TRUE(waitForOwnPage("stalled")) << testing::PrintToString(noticeLog());
  EXPECT_TRUE(logged("no page within 4000 ms")) << testing::PrintToString(noticeLog());
  EXPECT_TRUE(logged("own page no-answer")) << testing::PrintToString(noticeLog());
  EXPECT_TRUE(windowExists(kTitle));
}

// The page arrives, a crafted one that tries to take the area to local files,
// but this system has no HTML engine for it: our own page, and no navigation
// to a file: address ever allowed.
TEST_F(Win32NoticeTest, CraftedPageWithoutAnHtmlEngineShowsOurPageAndNoLocalFile) {
  serveFile(serverRoot(), "/notice/index.php",
            "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"0;url=file:///C:/windows/win.ini\">"
            "</head><body><a id=\"a\" href=\"file:///C:/windows/win.ini\">news</a>"
            "<iframe src=\"file:///C:/windows/win.ini\"></iframe>"
            "<script>window.open('file:///C:/windows/notepad.exe');location='file:///C:/';</script></body></html>");
  start();
  ASSERT_TRUE(waitForOwnPage("no-html-engine")) << testing::PrintToString(noticeLog());
  const std::vector<std::string> requests = server->requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /notice/index.php"), requests.end())
      << testing::PrintToString(requests);
  EXPECT_TRUE(logged("show page " + server->url() + "/notice/index.php")) << testing::PrintToString(noticeLog());
  EXPECT_TRUE(logged("own page no-viewer")) << testing::PrintToString(noticeLog());
  for (const std::string &line : noticeLog())
    if (line.find("file:") != std::string::npos) {
      EXPECT_EQ(line.rfind("refuse ", 0), 0u) << line;
    }
  // The keyboard is still the window's: Escape closes it.
  ASSERT_TRUE(waitForStatus("Status: No new updates.", 30000)) << readFile(folder() + "/launcher.out");
  key(windowId_, "Escape");
  EXPECT_EQ(waitExit(launcherPid_, 10000), 0);
}

// No browser control on the system (Wine's is switched off), or none wanted:
// our own page at once.
struct NoControlCase {
  const char *name;
  const char *environment;
  const char *logLine;
};

class Win32NoControlTest : public Win32NoticeTest, public testing::WithParamInterface<NoControlCase> {};

TEST_P(Win32NoControlTest, ShowsOurPageWithTheNoticeAddress) {
  start({GetParam().environment});
  ASSERT_TRUE(waitForOwnPage(std::string("no-control-") + GetParam().name)) << testing::PrintToString(noticeLog());
  if (*GetParam().logLine) {
    EXPECT_TRUE(logged(GetParam().logLine)) << testing::PrintToString(noticeLog());
  }
  EXPECT_TRUE(logged("own page no-viewer")) << testing::PrintToString(noticeLog());
  for (const std::string &line : noticeLog())
    EXPECT_NE(line.rfind("navigate ", 0), 0u) << line;
  EXPECT_TRUE(waitForStatus("Status: No new updates.", 30000)) << readFile(folder() + "/launcher.out");
}

INSTANTIATE_TEST_SUITE_P(Systems, Win32NoControlTest,
                         testing::Values(NoControlCase{"ControlMissing",
                                                       "WINEDLLOVERRIDES=mscoree,mshtml,ieframe,shdocvw=",
                                                       "no browser control (-2)"},
                                         NoControlCase{"SwitchedOff", "PELORA_NO_WEB_VIEW=1", ""}),
                         [](const testing::TestParamInfo<NoControlCase> &i) { return std::string(i.param.name); });
