// The Win32 launchers (PeloraOnline.exe, PeloraOnlineClassic.exe) under Wine
// and Xvfb: driven with xdotool, checked by the colours of screenshots at
// known places, by the status texts and boxes they log, and by what they do
// to the game folder. A Linux program run by the Windows build's CTest with
// PELORA_WINDOWS_BIN (the Windows programs) and PELORA_WINE_RUN (the build's
// Wine wrapper); screenshots are kept under build/test-artifacts/gui/.
#include "../gtk/gui_session.h"
#include "support/nginx_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace gui_testing;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

const char *const kTitle = "Drovik-Pelora - Patcher";
// On a 1024 x 768 screen the window's top left corner.
constexpr int kWx = 262, kWy = 134;
constexpr Rgb kBar{250, 152, 9}, kBarBackground{2, 2, 2};
// The notice area this suite adds to the test skin, away from the point where
// the background is checked.
constexpr int kNoticeX = 20, kNoticeY = 40, kNoticeW = 200, kNoticeH = 100;
constexpr int kBgX = kWx + 250, kBgY = kWy + 150;

int cx(const TestSkin::Button &b) { return kWx + b.x + b.w / 2; }
int cy(const TestSkin::Button &b) { return kWy + b.y + b.h / 2; }
const TestSkin::Button &button(const char *name) {
  for (const TestSkin::Button &b : TestSkin::buttons)
    if (std::string(b.name) == name) return b;
  throw std::runtime_error(name);
}

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// PATH (a Linux path) as the Windows programs see it under Wine: drive Z:.
std::string windowsPath(const std::string &path) {
  std::string p = "Z:" + fs::canonical(path).string();
  for (char &c : p)
    if (c == '/') c = '\\';
  return p;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Variant {
  const char *program;
  const char *name; // the default caption of its boxes
  const char *list; // its patch list's path on the server
  const char *firstRunText;
  bool emptiesStb;
  bool barColours;
};
const Variant kPelora{"PeloraOnline.exe",
                      "PeloraOnline",
                      "/downloads/patchlist1.txt",
                      "patcher directory created, please copy files inside and configure!",
                      true,
                      true};
const Variant kClassic{"PeloraOnlineClassic.exe",
                       "PeloraOnlineClassic",
                       "/downloads/patchlist.txt",
                       "tessarin directory created, please copy files inside and configure!",
                       false,
                       false};

// The number of text lines in the area at X, Y of W x H of SHOT: bands of rows
// with dark pixels, a single blank row (inside a descender) not ending one.
int textLines(const Image &shot, int x, int y, int w, int h) {
  int lines = 0, blank = 2;
  for (int row = y; row < y + h; ++row) {
    bool ink = false;
    for (int col = x; col < x + w && !ink; ++col) {
      const Rgb c = shot.at(col, row);
      ink = c.r < 128 && c.g < 128 && c.b < 128;
    }
    if (ink && blank >= 2) ++lines;
    blank = ink ? 0 : blank + 1;
  }
  return lines;
}

} // namespace

class Win32LauncherTest : public LauncherTest {
protected:
  void SetUp() override {
    windowsBin_ = env("PELORA_WINDOWS_BIN");
    wineRun_ = env("PELORA_WINE_RUN");
    if (windowsBin_.empty() || wineRun_.empty())
      GTEST_SKIP() << "run by the Windows build's tests (PELORA_WINDOWS_BIN, PELORA_WINE_RUN)";
    LauncherTest::SetUp();
    useProgram(kPelora.program);
    unmanagedWindows();
  }

  // The display has no window manager: Wine is told so once for the suite's
  // prefix, so that it does not wait for one each time a window goes (some
  // seconds under Xvfb, which no player sees).
  void unmanagedWindows() {
    const std::string prefix = env("PELORA_WINEPREFIX");
    const std::string mark = prefix + "/.pelora-unmanaged";
    if (prefix.empty() || fs::exists(mark)) return;
    const auto r = testing_support::runCommand(
        {wineRun_, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    testing_support::runCommand({wineRun_, "--stop"});
    writeFile(mark, "");
  }
  void TearDown() override {
    // Every Windows process of the suite's prefix ends with the test, before
    // its display does.
    if (!wineRun_.empty()) testing_support::runCommand({wineRun_, "--stop"});
    // No launcher of the test crashed, at its end or before (Wine says so on
    // the launcher's error stream).
    if (fs::exists(folder() + "/launcher.out")) {
      const std::string out = readFile(folder() + "/launcher.out");
      EXPECT_EQ(out.find("wine: Unhandled"), std::string::npos) << out;
    }
    LauncherTest::TearDown();
  }

  // The launcher started by the next startLauncher: PROGRAM of the Windows
  // build, through Wine.
  void useProgram(const std::string &program) {
    launcherProgram = folder() + "/start-" + program + ".sh";
    writeFile(launcherProgram, "#!/bin/sh\nexec \"" + wineRun_ + "\" \"" + windowsBin_ + "/" + program + "\"\n");
    fs::permissions(launcherProgram, fs::perms::owner_all);
  }

  // The test skin with a notice area.
  void writeSkin() {
    writeTestSkin(game());
    const std::string style = game() + "/patcher/skin_pelora/tessarin.style";
    writeFile(style, readFile(style) + "[notice]\r\nxcoord=" + std::to_string(kNoticeX) +
                         "\r\nycoord=" + std::to_string(kNoticeY) + "\r\nwidth=" + std::to_string(kNoticeW) +
                         "\r\nheight=" + std::to_string(kNoticeH) + "\r\n");
  }

  // Starts the launcher and waits until its window has painted its background
  // (after the welcome scene of some ten seconds).
  int startAndWaitForPaint() {
    const int pid = startLauncher();
    windowId = waitForWindow(kTitle, 60000).value_or("");
    EXPECT_FALSE(windowId.empty()) << readFile(folder() + "/launcher.out");
    EXPECT_TRUE(waitForScreen("painted", [](const Image &s) { return s.at(kBgX, kBgY) == TestSkin::bgTop; }));
    return pid;
  }

  bool boxShown(const std::string &caption, const std::string &text) {
    for (const std::string &b : boxes())
      if (b == caption + "\n" + text) return true;
    return false;
  }
  bool waitForBox(const std::string &caption, const std::string &text, int timeoutMs) {
    const long long end = nowMs() + timeoutMs;
    do {
      if (boxShown(caption, text)) return true;
      ::usleep(50 * 1000);
    } while (nowMs() < end);
    return false;
  }

  std::string windowId;
  std::string windowsBin_, wineRun_;
};

// A thread_local object with a destructor is destroyed after its storage was
// freed under the toolchain's emulated TLS: the heap is corrupted when the
// thread ends (the patch run's, at the end of every run). The launchers hold
// none: nothing registers a thread-exit destructor.
TEST(Win32Programs, HoldNoThreadLocalWithADestructor) {
  const std::string bin = env("PELORA_WINDOWS_BIN");
  if (bin.empty()) GTEST_SKIP() << "run by the Windows build's tests (PELORA_WINDOWS_BIN)";
  for (const Variant &v : {kPelora, kClassic}) {
    const auto r = testing_support::runCommand({"/usr/bin/env", "i686-w64-mingw32-nm", bin + "/" + v.program});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("cxa_thread_atexit"), std::string::npos) << v.program;
  }
}

// Both programs: the same window from the skin; PeloraOnline empties
// "3DDATA\STB" at start, the Classic build leaves it.
class Win32WindowTest : public Win32LauncherTest, public testing::WithParamInterface<Variant> {};

TEST_P(Win32WindowTest, WindowIsCentredAndDrawnFromTheSkin) {
  const Variant &v = GetParam();
  useProgram(v.program);
  writeSkin();
  serveFile(serverRoot(), v.list, "1 FLD base.rar\r\n");
  writeFile(game() + "/patcher.file", "1");
  fs::create_directories(game() + "/3DDATA/STB/sub");
  writeFile(game() + "/3DDATA/STB/item.stb", "x");
  writeFile(game() + "/patcher/error.log", "old\r\n");
  startAndWaitForPaint();
  ASSERT_FALSE(windowId.empty());
  EXPECT_EQ(windowPosition(windowId), std::make_pair(kWx, kWy));
  ASSERT_TRUE(waitForStatus("Status: No new updates.", 30000)) << readFile(folder() + "/launcher.out");
  const Image shot = screenshot("window");
  EXPECT_EQ(describe(shot.at(kBgX, kBgY)), describe(TestSkin::bgTop));
  EXPECT_EQ(describe(shot.at(kWx + 250, kWy + 480)), describe(TestSkin::bgBottom));
  // Each button's bitmap stretched over it, whatever the bitmap's size.
  for (const TestSkin::Button &b : TestSkin::buttons) {
    EXPECT_EQ(describe(shot.at(cx(b), cy(b))), describe(b.normal)) << b.name;
    EXPECT_EQ(describe(shot.at(kWx + b.x + 1, kWy + b.y + 1)), describe(b.normal)) << b.name;
    EXPECT_EQ(describe(shot.at(kWx + b.x + b.w - 2, kWy + b.y + b.h - 2)), describe(b.normal)) << b.name;
  }
  // The status text: three lines of dark text in the skin's box.
  EXPECT_EQ(textLines(shot, kWx + TestSkin::textX, kWy + TestSkin::textY, TestSkin::textW, TestSkin::textH), 3);
  // The notice area is never blank: our own page in the skin's colours, the
  // address in the accent (orange) and light text.
  int skin = 0, orange = 0, light = 0;
  for (int y = kWy + kNoticeY; y < kWy + kNoticeY + kNoticeH; ++y)
    for (int x = kWx + kNoticeX; x < kWx + kNoticeX + kNoticeW; ++x) {
      const Rgb c = shot.at(x, y);
      if (c == TestSkin::bgTop) ++skin;
      if (c.r > 200 && c.g > 110 && c.g < 190 && c.b < 60) ++orange;
      if (c.r > 200 && c.g > 200 && c.b > 200) ++light;
    }
  EXPECT_GT(skin, kNoticeW * kNoticeH / 2);
  EXPECT_GT(orange, 20);
  EXPECT_GT(light, 20);
  EXPECT_EQ(fs::exists(game() + "/3DDATA/STB/item.stb"), !v.emptiesStb);
  EXPECT_TRUE(fs::exists(game() + "/3DDATA/STB"));
  EXPECT_FALSE(fs::exists(game() + "/patcher/error.log"));
}

// The start: the guide's welcome scene, then the window no sooner than ten
// seconds later, and never an empty screen between them: the character
// stays (drawn, not only mapped) until the window has painted, then goes.
TEST_F(Win32LauncherTest, TheGuideStaysUntilTheWindowShows) {
  writeSkin();
  serveNothingNew(serverRoot(), game());
  // The robe's colour, opaque in the middle of the figure.
  const auto guideDrawn = [](const Image &s) {
    int robe = 0;
    for (int y = 0; y < s.height; y += 2)
      for (int x = 0; x < s.width; x += 2)
        robe += s.at(x, y) == Rgb{107, 79, 199};
    return robe > 50;
  };
  const long long started = nowMs();
  const auto seconds = [&] { return (nowMs() - started) / 1000.0; };
  const int pid = startLauncher();
  ASSERT_TRUE(waitForWindow("Drovik", 30000)) << readFile(folder() + "/launcher.out");
  bool afterItsScene = false; // seen past the scene's own end (about 5 s in)
  while (!windowExists(kTitle)) {
    ASSERT_LT(seconds(), 60) << readFile(folder() + "/launcher.out");
    ASSERT_TRUE(windowExists("Drovik") || windowExists(kTitle)) << "nothing on the screen at " << seconds() << " s";
    if (seconds() > 8 && !afterItsScene) {
      afterItsScene = true;
      EXPECT_TRUE(guideDrawn(screenshot("guide-before-window"))) << seconds() << " s";
    }
    ::usleep(200 * 1000);
  }
  EXPECT_GE(seconds(), 10);
  EXPECT_TRUE(afterItsScene);
  EXPECT_TRUE(waitForScreen("window-shown", [](const Image &s) { return s.at(kBgX, kBgY) == TestSkin::bgTop; }));
  EXPECT_TRUE(waitWindowGone("Drovik", 5000));
  EXPECT_TRUE(waitForScreen("guide-gone", [&](const Image &s) { return !guideDrawn(s); }));
  EXPECT_TRUE(running(pid));
}

// An installed launcher (the zip's or the installer's layout: the default
// skin in patcher\skin_pelora beside the programs) started in a game folder
// without a skin folder copies its skin there, says so in the status text and
// starts as usual; its folder's name is not ASCII.
TEST_F(Win32LauncherTest, InstalledLauncherCopiesItsDefaultSkinIntoAGameWithout) {
  const std::string tree = folder() + "/Programme \u00e9";
  fs::create_directories(tree + "/patcher");
  for (const char *file : {kPelora.program, "libarchive.dll", "HarrowVFS.dll"})
    fs::copy_file(windowsBin_ + "/" + file, tree + "/" + file);
  writeTestSkin(tree);
  const std::string installed = tree + "/patcher/skin_pelora";
  launcherProgram = folder() + "/start-installed.sh";
  writeFile(launcherProgram, "#!/bin/sh\nexec \"" + wineRun_ + "\" \"" + tree + "/" + kPelora.program + "\"\n");
  fs::permissions(launcherProgram, fs::perms::owner_all);
  // The list never comes: the status keeps what start-up said.
  serveFile(serverRoot(), kPelora.list, "1 FLD a.rar\r\n");
  server->setFault(kPelora.list, testing_support::HttpFault::DripHeaders, 1000);
  for (const bool firstRun : {true, false}) {
    SCOPED_TRACE(firstRun ? "no patcher folder" : "a patcher folder without the skin");
    fs::remove_all(game());
    fs::create_directories(firstRun ? game() : game() + "/patcher");
    fs::remove(folder() + "/status.log");
    const int pid = startLauncher();
    ASSERT_TRUE(waitForWindow(kTitle, 60000)) << readFile(folder() + "/launcher.out");
    ASSERT_TRUE(waitForStatus("Status: Default skin copied into patcher\\skin_pelora.\r\nInfo: from " +
                                  windowsPath(installed) + "\r\nProgress:-----",
                              10000))
        << testing::PrintToString(statusTexts());
    for (const auto &file : fs::directory_iterator(installed))
      EXPECT_EQ(readFile(game() + "/patcher/skin_pelora/" + file.path().filename().string()),
                readFile(file.path().string()))
          << file.path();
    EXPECT_FALSE(fs::exists(game() + "/patcher/tmp/skin-copy"));
    // Drawn from it, with the note in the status box: its long Info line
    // reaches the box's right half.
    EXPECT_TRUE(waitForScreen(firstRun ? "installed-skin-first-run" : "installed-skin", [](const Image &s) {
      return s.at(kBgX, kBgY) == TestSkin::bgTop &&
             textLines(s, kWx + TestSkin::textX + TestSkin::textW * 3 / 4, kWy + TestSkin::textY, TestSkin::textW / 4,
                       TestSkin::textH) >= 1;
    }));
    EXPECT_TRUE(boxes().empty()) << testing::PrintToString(boxes());
    EXPECT_TRUE(running(pid));
    testing_support::runCommand({wineRun_, "--stop"});
    waitExit(pid, 10000);
  }
}

// A run lock that cannot be taken (its file is a folder) says which file and
// why, and no window opens: no run goes on unlocked.
TEST_F(Win32LauncherTest, RunLockThatCannotBeTakenIsReportedAndNothingStarts) {
  writeSkin();
  fs::create_directories(game() + "/patcher/run.lock");
  const int pid = startLauncher();
  const auto box = waitForWindow("Error", 30000);
  ASSERT_TRUE(box) << readFile(folder() + "/launcher.out");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].rfind("Error\nCannot lock ", 0), 0u) << boxes()[0];
  EXPECT_NE(boxes()[0].find("run.lock"), std::string::npos) << boxes()[0];
  EXPECT_FALSE(windowExists(kTitle));
  key(*box, "Return");
  EXPECT_EQ(waitExit(pid, 10000), 1);
}

// A list key given in the environment holds for the Windows launcher as for
// the others: a list without its signature is refused before any patch is
// fetched, and nothing is recorded.
TEST_F(Win32LauncherTest, ListKeyFromTheEnvironmentRefusesAnUnsignedList) {
  writeSkin();
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD base.rar\r\n2 FLD folders.rar\r\n");
  fs::copy_file(testing_support::fixturePath("rar/rar4-store-folders.rar"), serverRoot() + "/downloads/folders.rar");
  writeFile(game() + "/patcher.file", "1");
  testing_support::NginxServer nginx(folder() + "/nginx", serverRoot());
  ASSERT_TRUE(nginx.running()) << nginx.errorLog();
  const int pid = startLauncher(
      {"PELORA_SERVER_URL=" + nginx.url(),
       "PELORA_LIST_PUBLIC_KEY=ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"});
  const auto box = waitForWindow("Error", 120000);
  ASSERT_TRUE(box) << testing::PrintToString(statusTexts()) << readFile(folder() + "/launcher.out");
  ASSERT_FALSE(boxes().empty());
  EXPECT_EQ(boxes().back().rfind("Error\nThe patch list's signature did not verify", 0), 0u) << boxes().back();
  key(*box, "Return");
  const auto exited = waitExit(pid, 20000);
  ASSERT_TRUE(exited);
  EXPECT_NE(*exited, 0);
  EXPECT_EQ(readFile(game() + "/patcher.file"), "1");
  EXPECT_FALSE(fs::exists(game() + "/testdir"));
}

TEST_F(Win32LauncherTest, OversizedStyleValuesAreCutToTheWindow) {
  writeSkin();
  serveNothingNew(serverRoot(), game());
  // The cancel button reaching far past the window's bottom right corner.
  const std::string style = game() + "/patcher/skin_pelora/tessarin.style";
  std::string text = readFile(style);
  const size_t at = text.find("[cancel]");
  const size_t end = text.find("[", at + 1);
  text.replace(at, end - at, "[cancel]\r\nxcoord=340\r\nycoord=400\r\nwidth=90000\r\nheight=90000\r\n");
  writeFile(style, text);
  startAndWaitForPaint();
  ASSERT_FALSE(windowId.empty());
  const std::string geometry = x({"xdotool", "getwindowgeometry", windowId}).out;
  EXPECT_NE(geometry.find("Geometry: 500x500"), std::string::npos) << geometry;
  const Rgb cancel = button("cancel").normal;
  EXPECT_TRUE(waitForScreen("cut", [&](const Image &s) {
    return s.at(kWx + 499, kWy + 499) == cancel && s.at(kWx + 341, kWy + 401) == cancel &&
           s.at(kWx + 500, kWy + 499) == Rgb{0, 0, 0};
  }));
}

TEST_P(Win32WindowTest, FirstRunMakesTheWorkspaceFolderAndShowsNoWindow) {
  const Variant &v = GetParam();
  useProgram(v.program);
  const int pid = startLauncher();
  // The box has no caption of its own: the program's name stands there. The
  // fixed text, then where the skin goes (the build tree has no skin of its
  // own beside the programs).
  const std::string text = std::string(v.firstRunText) +
                           "\n\nCopy the skin folder skin_pelora (tessarin.style and its bitmaps) into " +
                           windowsPath(game()) + "\\patcher.";
  ASSERT_TRUE(waitForBox(v.name, text, 30000)) << testing::PrintToString(boxes());
  const auto box = waitForWindow(v.name, 5000);
  ASSERT_TRUE(box);
  EXPECT_FALSE(windowExists(kTitle));
  screenshot("first-run");
  key(*box, "Return");
  // -1 as the exit code.
  EXPECT_EQ(waitExit(pid, 10000), 255);
  EXPECT_TRUE(fs::is_directory(game() + "/patcher"));
  EXPECT_TRUE(fs::is_empty(game() + "/patcher"));
  EXPECT_EQ(boxes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, Win32WindowTest, testing::Values(kPelora, kClassic),
                         [](const testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

class Win32IdleWindowTest : public Win32LauncherTest {
protected:
  void SetUp() override {
    Win32LauncherTest::SetUp();
    if (IsSkipped()) return;
    writeSkin();
    serveNothingNew(serverRoot(), game());
    pid = startAndWaitForPaint();
    ASSERT_TRUE(waitForStatus("Status: No new updates.", 30000)) << readFile(folder() + "/launcher.out");
  }
  int pid = -1;
};

TEST_F(Win32IdleWindowTest, HoverImageUnderThePointerAndNormalAfterItLeaves) {
  for (const TestSkin::Button &b : TestSkin::buttons) {
    moveMouse(cx(b), cy(b));
    EXPECT_TRUE(waitForScreen(std::string("hover-") + b.name, [&](const Image &s) {
      return s.at(cx(b), cy(b)) == b.hover;
    })) << b.name;
    moveMouse(kBgX, kBgY);
    EXPECT_TRUE(waitForScreen(std::string("left-") + b.name, [&](const Image &s) {
      return s.at(cx(b), cy(b)) == b.normal;
    })) << b.name;
  }
}

TEST_F(Win32IdleWindowTest, EscapeIsCloseAndQuitsAtOnceWhenNotPatching) {
  key(windowId, "Escape");
  EXPECT_EQ(waitExit(pid, 10000), 0);
  EXPECT_TRUE(boxes().empty()) << testing::PrintToString(boxes());
}

TEST_F(Win32IdleWindowTest, TabShowsTheKeyboardFocusAndSpaceClicks) {
  // Tab, Tab: the close button has the focus, drawn as a dotted rectangle
  // over its bitmap; Space presses it.
  key(windowId, "Tab");
  key(windowId, "Tab");
  const TestSkin::Button &close = button("close");
  EXPECT_TRUE(waitForScreen("focus", [&](const Image &s) {
    int other = 0;
    for (int x = kWx + close.x + 2; x < kWx + close.x + close.w - 2; ++x)
      if (!(s.at(x, kWy + close.y + 2) == close.normal) && !(s.at(x, kWy + close.y + 2) == close.hover)) ++other;
    return other > 0;
  }));
  key(windowId, "space");
  EXPECT_EQ(waitExit(pid, 10000), 0);
}

TEST_F(Win32IdleWindowTest, StartGameRunsTheProgramAndTheLauncherEnds) {
  fs::copy_file(windowsBin_ + "/pelora-test-game.exe", game() + "/dProtect.exe");
  click(cx(button("startgame")), cy(button("startgame")));
  EXPECT_EQ(waitExit(pid, 10000), 0);
  for (int i = 0; i < 100 && !fs::exists(game() + "/started.txt"); ++i)
    ::usleep(100 * 1000);
  EXPECT_TRUE(fs::exists(game() + "/started.txt"));
}

TEST_F(Win32IdleWindowTest, StartGameWithoutTheProgramReportsItAndStays) {
  click(cx(button("startgame")), cy(button("startgame")));
  ASSERT_TRUE(waitForBox("Error", "Failed to launch application: dProtect.exe", 10000))
      << testing::PrintToString(boxes());
  const auto box = waitForWindow("Error", 5000);
  ASSERT_TRUE(box);
  screenshot("launch-failure");
  key(*box, "Return");
  EXPECT_TRUE(waitWindowGone("Error"));
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(readFile(game() + "/patcher/error.log").rfind("Failed to launch application: dProtect.exe", 0), 0u);
}

TEST_F(Win32IdleWindowTest, SecondCopyIsRefusedAndTheFirstRunsOn) {
  const int second = startLauncher();
  ASSERT_TRUE(waitForBox("Error", "Application already running...", 30000)) << testing::PrintToString(boxes());
  const auto box = waitForWindow("Error", 5000);
  ASSERT_TRUE(box);
  key(*box, "Return");
  EXPECT_EQ(waitExit(second, 10000), 0);
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(windowExists(kTitle));
}

// A patch of 200000 bytes whose download stops halfway and stays open: the
// run stays in progress.
class Win32PatchingTest : public Win32LauncherTest {
protected:
  void startPatching(const Variant &v, const std::string &name = "big.rar") {
    useProgram(v.program);
    writeSkin();
    serveFile(serverRoot(), v.list, "1 FLD " + name + "\r\n");
    serveFile(serverRoot(), "/downloads/" + name, std::string(200000, 'r'));
    server->setFault("/downloads/" + name, testing_support::HttpFault::Stall, 100000);
    writeFile(game() + "/patcher.file", "0");
    pid = startAndWaitForPaint();
    ASSERT_TRUE(waitForStatus("Status: Downloading " + name + "...", 60000)) << readFile(folder() + "/launcher.out");
  }
  int pid = -1;
};

TEST_F(Win32PatchingTest, ProgressBarShowsItsColoursDuringADownload) {
  startPatching(kPelora);
  // Half the file has arrived: the bar colour in the left half, the
  // background colour over the right (the classic bar draws blocks, with the
  // background between them).
  EXPECT_TRUE(waitForScreen("download-progress", [](const Image &s) {
    const int y = kWy + TestSkin::barY + TestSkin::barH / 2;
    int bar = 0;
    for (int x = kWx + TestSkin::barX + 2; x < kWx + TestSkin::barX + TestSkin::barW * 4 / 10; ++x)
      if (s.at(x, y) == kBar) ++bar;
    return bar > TestSkin::barW / 10 && s.at(kWx + TestSkin::barX + TestSkin::barW * 6 / 10, y) == kBarBackground &&
           s.at(kWx + TestSkin::barX + TestSkin::barW - 5, y) == kBarBackground;
  }));
}

TEST_F(Win32PatchingTest, ClassicBarKeepsTheSystemsColours) {
  startPatching(kClassic);
  const Image shot = screenshot("classic-progress");
  const int y = kWy + TestSkin::barY + TestSkin::barH / 2;
  for (int x = kWx + TestSkin::barX + 2; x < kWx + TestSkin::barX + TestSkin::barW - 2; ++x) {
    ASSERT_FALSE(shot.at(x, y) == kBar) << x;
    ASSERT_FALSE(shot.at(x, y) == kBarBackground) << x;
  }
}

TEST_F(Win32PatchingTest, CloseAsksFirstCancelKeepsPatchingOkStopsAndQuitsPromptly) {
  startPatching(kPelora);
  click(cx(button("close")), cy(button("close")));
  auto box = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(box);
  EXPECT_TRUE(boxShown("Patch in progress", "Patch is in progress! Are you sure you want to quit?"));
  screenshot("quit-question");
  key(*box, "Escape"); // Cancel: nothing changes
  EXPECT_TRUE(waitWindowGone("Patch in progress"));
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(windowExists(kTitle));

  click(cx(button("cancel")), cy(button("cancel")));
  box = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(box);
  key(*box, "Return"); // OK
  const long long asked = nowMs();
  EXPECT_TRUE(waitWindowGone(kTitle, 5000));
  // The window goes at once; the run is given 0.7 s to stop (polling and
  // Wine's own start of the key add some).
  EXPECT_LT(nowMs() - asked, 1500);
  EXPECT_EQ(waitExit(pid, 10000), 0);
  EXPECT_TRUE(waitForStatus("Status: Canceled\r\nInfo:-----\r\nProgress:-----", 100));
  EXPECT_FALSE(fs::exists(game() + "/patcher.file") && readFile(game() + "/patcher.file") != "0");
}

TEST_F(Win32PatchingTest, StartWhilePatchingIsRefused) {
  startPatching(kPelora);
  fs::copy_file(windowsBin_ + "/pelora-test-game.exe", game() + "/dProtect.exe");
  click(cx(button("startgame")), cy(button("startgame")));
  ASSERT_TRUE(waitForBox("Error", "Unable to start application. Wait for the patch process to complete", 5000))
      << testing::PrintToString(boxes());
  const auto box = waitForWindow("Error", 5000);
  ASSERT_TRUE(box);
  screenshot("start-refusal");
  key(*box, "Return");
  EXPECT_TRUE(waitWindowGone("Error"));
  EXPECT_TRUE(running(pid));
  EXPECT_FALSE(fs::exists(game() + "/started.txt"));
}

TEST_F(Win32PatchingTest, LongPatchNameKeepsTheStatusToThreeLines) {
  startPatching(kPelora, "a-patch-with-a-long-name-that-would-never-fit-in-one-line-of-the-status-box.rar");
  EXPECT_TRUE(waitForScreen("long-name", [](const Image &s) {
    return textLines(s, kWx + TestSkin::textX, kWy + TestSkin::textY, TestSkin::textW, TestSkin::textH) == 3;
  }));
}

// A real patch run from loopback nginx, up to its completion status (the
// guide's end scene then plays, after which the number is recorded).
class Win32NginxRunTest : public Win32LauncherTest {
protected:
  void SetUp() override {
    Win32LauncherTest::SetUp();
    if (IsSkipped()) return;
    writeSkin();
    serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD base.rar\r\n2 FLD folders.rar\r\n");
    fs::copy_file(testing_support::fixturePath("rar/rar4-store-folders.rar"), serverRoot() + "/downloads/folders.rar");
    writeFile(game() + "/patcher.file", "1");
    nginx = std::make_unique<testing_support::NginxServer>(folder() + "/nginx", serverRoot());
    ASSERT_TRUE(nginx->running()) << nginx->errorLog();
    pid = startLauncher({"PELORA_SERVER_URL=" + nginx->url()});
    ASSERT_TRUE(waitForWindow(kTitle, 60000)) << readFile(folder() + "/launcher.out");
    ASSERT_TRUE(waitForStatus("Status: Patch process complete at number 2.", 90000))
        << testing::PrintToString(statusTexts()) << testing::PrintToString(boxes());
  }
  std::unique_ptr<testing_support::NginxServer> nginx;
  int pid = -1;
};

// The RAR patch unpacked into the game folder, its number recorded, the
// completion shown; then Close quits without a question, and the exit never
// crashes.
TEST_F(Win32NginxRunTest, PatchRunFromNginxUnpacksThePatchAndRecordsItsNumber) {
  screenshot("patched");
  // The number is recorded after the guide's end scene, as the run's last step.
  for (int i = 0; i < 300 && readFile(game() + "/patcher.file") != "2"; ++i)
    ::usleep(100 * 1000);
  EXPECT_EQ(readFile(game() + "/patcher.file"), "2");
  EXPECT_TRUE(fs::exists(game() + "/test.txt"));
  EXPECT_TRUE(fs::exists(game() + "/testdir/test.txt"));
  EXPECT_TRUE(fs::is_directory(game() + "/testemptydir"));
  EXPECT_TRUE(waitForStatus("Status: Downloading folders.rar...", 100));
  // The run has ended (its end scene too, after which the number is
  // recorded): Close quits at once.
  EXPECT_TRUE(waitWindowGone("Drovik", 20000));
  ::usleep(500 * 1000);
  click(cx(button("close")), cy(button("close")));
  const auto exited = waitExit(pid, 20000);
  if (!exited) screenshot("after-close");
  EXPECT_EQ(exited, 0) << testing::PrintToString(statusTexts()) << testing::PrintToString(boxes())
                       << readFile(folder() + "/launcher.out");
  EXPECT_FALSE(boxShown("Patch in progress", "Patch is in progress! Are you sure you want to quit?"));
  EXPECT_FALSE(fs::exists(game() + "/patcher/error.log"));
}

// Close while the end scene plays (the run's thread has the character's
// window and is still in progress): after OK the window goes, the scene ends,
// the run records its number or leaves the old one, and the exit is clean.
TEST_F(Win32NginxRunTest, QuitDuringTheEndSceneStopsTheSceneAndExitsCleanly) {
  ASSERT_TRUE(waitForWindow("Drovik", 5000));
  click(cx(button("close")), cy(button("close")));
  const auto box = waitForWindow("Patch in progress", 5000);
  ASSERT_TRUE(box);
  key(*box, "Return");
  EXPECT_TRUE(waitWindowGone(kTitle, 5000));
  EXPECT_EQ(waitExit(pid, 10000), 0) << readFile(folder() + "/launcher.out");
  EXPECT_FALSE(windowExists("Drovik"));
  const std::string recorded = readFile(game() + "/patcher.file");
  EXPECT_TRUE(recorded == "1" || recorded == "2") << recorded;
  EXPECT_FALSE(fs::exists(game() + "/patcher/error.log"));
}
