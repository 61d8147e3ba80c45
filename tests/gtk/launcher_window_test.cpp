// The launcher window under Xvfb: driven with xdotool, checked by the colours
// of screenshots at known places. Screenshots are kept under
// build/test-artifacts/gui/.
#include "app/build_config.h"
#include "gui_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>

using namespace gui_testing;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

const char *const kTitle = "Drovik-Pelora - Patcher";
// On a 1024 x 768 screen the window's top left corner.
constexpr int kWx = 262, kWy = 134;

int cx(const TestSkin::Button &b) { return kWx + b.x + b.w / 2; }
int cy(const TestSkin::Button &b) { return kWy + b.y + b.h / 2; }
const TestSkin::Button &button(const char *name) {
  for (const TestSkin::Button &b : TestSkin::buttons)
    if (std::string(b.name) == name) return b;
  throw std::runtime_error(name);
}

// A background point away from every control.
constexpr int kBgX = kWx + 250, kBgY = kWy + 150;

} // namespace

class LauncherWindowTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    writeTestSkin(game());
    serveNothingNew(serverRoot(), game());
  }
  // Starts the launcher and waits until its window has painted its background.
  int startAndWaitForPaint(const std::vector<std::string> &env = {}) {
    const int pid = startLauncher(env);
    windowId = waitForWindow(kTitle).value_or("");
    EXPECT_FALSE(windowId.empty()) << readFile(folder() + "/launcher.out");
    EXPECT_TRUE(waitForScreen("painted", [](const Image &s) { return s.at(kBgX, kBgY) == TestSkin::bgTop; }));
    return pid;
  }
  // Waits until the patch run has ended (the real run reports its end; the
  // placeholder ends at once after the one-second delay).
  void waitForRunEnd() {
    if (!waitForStatus("Status: No new updates.", 8000)) ::usleep(1500 * 1000);
  }
  std::string windowId;
};

TEST_F(LauncherWindowTest, WindowIsCentredAndDrawnFromTheSkin) {
  // Start-up empties 3DDATA\STB and removes the old error log.
  fs::create_directories(game() + "/3DDATA/STB/sub");
  writeFile(game() + "/3DDATA/STB/item.stb", "x");
  writeFile(game() + "/3DDATA/STB/sub/list.stb", "y");
  writeFile(game() + "/patcher/error.log", "old\r\n");

  const int pid = startAndWaitForPaint();
  EXPECT_EQ(windowPosition(windowId), std::make_pair(kWx, kWy));
  const std::string geometry = x({"xdotool", "getwindowgeometry", windowId}).out;
  EXPECT_NE(geometry.find("Geometry: 500x500"), std::string::npos) << geometry;

  Image shot = screenshot("window");
  // The background at its own size: top half and bottom half.
  EXPECT_EQ(shot.at(kWx + 5, kWy + 100), TestSkin::bgTop);
  EXPECT_EQ(shot.at(kWx + 495, kWy + 495), TestSkin::bgBottom);
  EXPECT_EQ(shot.at(kWx - 1, kWy - 1), (Rgb{0, 0, 0})); // outside the window: the bare screen
  // Every button's normal bitmap fills its whole rectangle, the 10 x 10 one
  // stretched over 100 x 40.
  for (const TestSkin::Button &b : TestSkin::buttons) {
    for (auto [px, py] : {std::make_pair(b.x, b.y), std::make_pair(b.x + b.w - 1, b.y + b.h - 1),
                          std::make_pair(b.x + b.w / 2, b.y + b.h / 2)})
      EXPECT_EQ(shot.at(kWx + px, kWy + py), b.normal)
          << b.name << " at " << px << "," << py << " is " << describe(shot.at(kWx + px, kWy + py));
    // Just beside it, the background again.
    EXPECT_EQ(shot.at(kWx + b.x - 1, kWy + b.y + 1), b.y < 250 ? TestSkin::bgTop : TestSkin::bgBottom) << b.name;
  }
  // The progress bar at position 0: its background colour over the whole bar.
  const Rgb barBackground{2, 2, 2};
  EXPECT_EQ(shot.at(kWx + TestSkin::barX, kWy + TestSkin::barY), barBackground);
  EXPECT_EQ(shot.at(kWx + TestSkin::barX + TestSkin::barW - 1, kWy + TestSkin::barY + TestSkin::barH - 1),
            barBackground);
  EXPECT_EQ(shot.at(kWx + TestSkin::barX - 1, kWy + TestSkin::barY), TestSkin::bgBottom);
  // The frame's thin black border, and the status text's panel inside it.
  EXPECT_EQ(shot.at(kWx + TestSkin::frameX, kWy + TestSkin::frameY + 5), (Rgb{0, 0, 0}));
  EXPECT_EQ(shot.at(kWx + TestSkin::frameX + 2, kWy + TestSkin::frameY + 2), (Rgb{240, 240, 240}));
  EXPECT_EQ(shot.at(kWx + TestSkin::textX + TestSkin::textW - 2, kWy + TestSkin::textY + TestSkin::textH - 2),
            (Rgb{240, 240, 240}));

  // The program's own 32 x 32 icon and the window class.
  const std::string icon = x({"xprop", "-id", windowId, "-notype", "_NET_WM_ICON"}).out;
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 80);
  EXPECT_NE(x({"xprop", "-id", windowId, "WM_CLASS"}).out.find("\"Tessarin\""), std::string::npos);

  EXPECT_TRUE(fs::exists(game() + "/3DDATA/STB"));
  EXPECT_TRUE(fs::is_empty(game() + "/3DDATA/STB"));
  EXPECT_FALSE(fs::exists(game() + "/patcher/error.log"));
  EXPECT_EQ(statusTexts().at(0), "Status:-----\r\nInfo:-----\r\nProgress:-----");

  // Close after the run has ended quits without a question.
  waitForRunEnd();
  click(cx(button("close")), cy(button("close")));
  EXPECT_EQ(waitExit(pid, 5000), 0);
  EXPECT_FALSE(windowExists("Patch in progress"));
  EXPECT_FALSE(fs::exists(game() + "/patcher/error.log"));
}

TEST_F(LauncherWindowTest, HoverImageUnderThePointerAndNormalAfterItLeaves) {
  startAndWaitForPaint();
  for (const char *name : {"startgame", "minimize", "register"}) {
    const TestSkin::Button &b = button(name);
    moveMouse(cx(b) - 3, cy(b) - 3);
    moveMouse(cx(b), cy(b));
    EXPECT_TRUE(waitForScreen(std::string(name) + "-hover", [&](const Image &s) {
      return s.at(kWx + b.x + 1, kWy + b.y + 1) == b.hover && s.at(kWx + b.x + b.w - 2, kWy + b.y + b.h - 2) == b.hover;
    })) << name;
    moveMouse(kBgX, kBgY);
    EXPECT_TRUE(waitForScreen(std::string(name) + "-left", [&](const Image &s) {
      return s.at(kWx + b.x + 1, kWy + b.y + 1) == b.normal;
    })) << name;
  }
  // Pressing a button does not change its image; releasing it away from the
  // button is no click.
  const TestSkin::Button &start = button("startgame");
  moveMouse(cx(start), cy(start));
  x({"xdotool", "mousedown", "1"});
  ::usleep(300 * 1000);
  EXPECT_EQ(screenshot("pressed").at(cx(start), cy(start)), start.hover);
  moveMouse(kBgX, kBgY);
  x({"xdotool", "mouseup", "1"});
  ::usleep(300 * 1000);
  EXPECT_TRUE(windowExists(kTitle));
}

TEST_F(LauncherWindowTest, DraggingTheBackgroundMovesTheWindow) {
  startAndWaitForPaint();
  moveMouse(kBgX, kBgY);
  x({"xdotool", "mousedown", "1"});
  for (int step = 1; step <= 10; ++step) {
    moveMouse(kBgX + step * 10, kBgY + step * 5);
    ::usleep(30 * 1000);
  }
  x({"xdotool", "mouseup", "1"});
  ::usleep(300 * 1000);
  EXPECT_EQ(windowPosition(windowId), std::make_pair(kWx + 100, kWy + 50));
  EXPECT_TRUE(waitForScreen("moved", [](const Image &s) {
    return s.at(kWx + 100 + 5, kWy + 50 + 100) == TestSkin::bgTop && s.at(kWx + 2, kWy + 2) == Rgb{0, 0, 0};
  }));
  // The status text drags the window too, back by the same amount.
  const int sx = kWx + 100 + TestSkin::textX + 50, sy = kWy + 50 + TestSkin::textY + 10;
  moveMouse(sx, sy);
  x({"xdotool", "mousedown", "1"});
  for (int step = 1; step <= 10; ++step) {
    moveMouse(sx - step * 10, sy - step * 5);
    ::usleep(30 * 1000);
  }
  x({"xdotool", "mouseup", "1"});
  ::usleep(300 * 1000);
  EXPECT_EQ(windowPosition(windowId), std::make_pair(kWx, kWy));
}

TEST_F(LauncherWindowTest, StartGameRunsTheProgramAndTheLauncherEnds) {
  writeFile(game() + "/dProtect.exe", "#!/bin/sh\npwd > started.txt\n");
  fs::permissions(game() + "/dProtect.exe", fs::perms::owner_all);
  const int pid = startAndWaitForPaint();
  waitForRunEnd();
  click(cx(button("startgame")), cy(button("startgame")));
  EXPECT_EQ(waitExit(pid, 5000), 0);
  for (int i = 0; i < 100 && !fs::exists(game() + "/started.txt"); ++i)
    ::usleep(50 * 1000);
  EXPECT_EQ(readFile(game() + "/started.txt"), fs::canonical(game()).string() + "\n");
  EXPECT_FALSE(windowExists(kTitle));
}

TEST_F(LauncherWindowTest, StartGameWithoutTheProgramReportsItAndStays) {
  const int pid = startAndWaitForPaint();
  waitForRunEnd();
  click(cx(button("startgame")), cy(button("startgame")));
  const auto box = waitForWindow("Error", 5000);
  ASSERT_TRUE(box);
  screenshot("launch-failure");
  key(*box, "Return");
  EXPECT_TRUE(waitWindowGone("Error"));
  EXPECT_EQ(readFile(game() + "/patcher/error.log"), "Failed to launch application: dProtect.exe\r\n");
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(windowExists(kTitle));
}

TEST_F(LauncherWindowTest, RegisterOpensTheAddressAndTheLauncherStays) {
  // The desktop's opener, replaced by one that notes its arguments.
  fs::create_directories(folder() + "/tools");
  writeFile(folder() + "/tools/xdg-open",
            "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + folder() + "/opened.txt\"\n");
  fs::permissions(folder() + "/tools/xdg-open", fs::perms::owner_all);
  const int pid = startAndWaitForPaint({"PATH=" + folder() + "/tools:/usr/bin:/bin"});
  click(cx(button("register")), cy(button("register")));
  for (int i = 0; i < 100 && !fs::exists(folder() + "/opened.txt"); ++i)
    ::usleep(50 * 1000);
  EXPECT_EQ(readFile(folder() + "/opened.txt"), std::string(kRegistrationUrl) + "\n");
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(windowExists(kTitle));
}

TEST_F(LauncherWindowTest, StyleWithOnlyANoticeSectionLeavesTheControlsWithoutSize) {
  writeFile(game() + "/patcher/skin_pelora/tessarin.style", "[notice]\r\nxcoord=20\r\nycoord=50\r\nwidth=460\r\n"
                                                            "height=200\r\n");
  const int pid = startAndWaitForPaint();
  // Where the buttons and the bar would be, only the background shows.
  EXPECT_TRUE(waitForScreen("no-controls", [](const Image &s) {
    for (const TestSkin::Button &b : TestSkin::buttons)
      if (!(s.at(cx(b), cy(b)) == (b.y < 250 ? TestSkin::bgTop : TestSkin::bgBottom))) return false;
    return s.at(kWx + TestSkin::barX + 5, kWy + TestSkin::barY + 5) == TestSkin::bgBottom &&
           s.at(kWx, kWy) == TestSkin::bgTop;
  }));
  EXPECT_TRUE(running(pid));
}

TEST_F(LauncherWindowTest, SecondCopyIsRefusedAndTheFirstRunsOn) {
  const int first = startAndWaitForPaint();
  const int second = startLauncher();
  const auto box = waitForWindow("Error", 30000);
  ASSERT_TRUE(box) << readFile(folder() + "/launcher.out");
  screenshot("already-running");
  key(*box, "Return");
  EXPECT_EQ(waitExit(second, 5000), 0);
  EXPECT_TRUE(running(first));
  EXPECT_TRUE(windowExists(kTitle));
}

TEST_F(LauncherWindowTest, MissingHoverBitmapEndsStartUpWithItsMessage) {
  fs::remove(game() + "/patcher/skin_pelora/close_hover.bmp");
  const int pid = startLauncher();
  const auto box = waitForWindow("Error", 30000);
  ASSERT_TRUE(box) << readFile(folder() + "/launcher.out");
  screenshot("missing-bitmap");
  EXPECT_FALSE(windowExists(kTitle));
  key(*box, "Return");
  EXPECT_EQ(waitExit(pid, 5000), ENOENT); // the system's code for the missing file
  EXPECT_EQ(readFile(game() + "/patcher/error.log"), "Failed to load close_hover.bmp.\r\n");
}

TEST_F(LauncherTest, FirstRunMakesTheWorkspaceFolderAndShowsNoWindow) {
  const int pid = startLauncher();
  const auto box = waitForWindow("PeloraOnline", 30000);
  ASSERT_TRUE(box) << readFile(folder() + "/launcher.out");
  screenshot("first-run");
  EXPECT_FALSE(windowExists("Drovik-Pelora - Patcher"));
  key(*box, "Return");
  EXPECT_EQ(waitExit(pid, 5000), 255); // -1
  EXPECT_TRUE(fs::is_directory(game() + "/patcher"));
  EXPECT_TRUE(fs::is_empty(game() + "/patcher"));
  // The fixed text, then where the skin goes (this program's tree has none of its own).
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0], "PeloraOnline\npatcher directory created, please copy files inside and configure!\n\n"
                        "Copy the skin folder skin_pelora (tessarin.style and its bitmaps) into " +
                            fs::canonical(game()).string() + "/patcher.");
}

// An installed launcher (its tree has share/peloraonline/skin_pelora) puts
// its default skin into a game folder that has none, says so in the status
// text and starts as usual.
TEST_F(LauncherTest, InstalledLauncherCopiesItsDefaultSkinIntoAGameWithout) {
  const std::string tree = folder() + "/tree";
  fs::create_directories(tree + "/bin");
  fs::create_directories(tree + "/share/peloraonline");
  for (const char *program : {"PeloraOnline", "HarrowVFS.so"})
    fs::copy_file(testing_support::binPath(program), tree + "/bin/" + program);
  const std::string installed = tree + "/share/peloraonline/skin_pelora";
  fs::copy(std::string(PELORA_SOURCE_DIR) + "/assets/skin_pelora", installed, fs::copy_options::recursive);
  launcherProgram = tree + "/bin/PeloraOnline";
  // The list never comes: the status keeps what start-up said.
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD a.rar\r\n");
  server->setFault("/downloads/patchlist1.txt", testing_support::HttpFault::DripHeaders, 1000);
  for (const bool firstRun : {true, false}) {
    SCOPED_TRACE(firstRun ? "no patcher folder" : "a patcher folder without the skin");
    fs::remove_all(game());
    fs::create_directories(firstRun ? game() : game() + "/patcher");
    const int pid = startLauncher();
    ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
    ASSERT_TRUE(waitForStatus("Status: Default skin copied into patcher\\skin_pelora.\r\nInfo: from " + installed +
                                  "\r\nProgress:-----",
                              5000))
        << readFile(folder() + "/status.log");
    for (const auto &file : fs::directory_iterator(installed))
      EXPECT_EQ(readFile(game() + "/patcher/skin_pelora/" + file.path().filename().string()),
                readFile(file.path().string()));
    // Drawn from it, with the note in the status box.
    EXPECT_TRUE(waitForScreen(firstRun ? "installed-skin-first-run" : "installed-skin", [](const Image &s) {
      return textLinesIn(s, kWx + 26, kWy + 319, 448, 54) == 3; // the skin's text box
    }));
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(running(pid));
    ::kill(pid, SIGTERM);
    waitExit(pid, 5000);
  }
}

TEST_F(LauncherTest, WithoutADisplayItPointsToTheConsolePatcher) {
  fs::create_directories(game() + "/patcher");
  const int pid = startLauncher({"DISPLAY"});
  EXPECT_EQ(waitExit(pid, 5000), 1);
  const std::string out = readFile(folder() + "/launcher.out");
  EXPECT_NE(out.find("cannot open a display"), std::string::npos) << out;
  EXPECT_NE(out.find("pelora-patch"), std::string::npos) << out;
}

TEST_F(LauncherTest, ShippedSkinLoadsAndShowsItsBackground) {
  copyShippedSkin(game());
  serveNothingNew(serverRoot(), game());
  const int pid = startLauncher();
  const auto id = waitForWindow(kTitle);
  ASSERT_TRUE(id) << readFile(folder() + "/launcher.out");
  // Compare a few background places with bg.bmp itself.
  GError *error = nullptr;
  GdkPixbuf *bg = gdk_pixbuf_new_from_file((game() + "/patcher/skin_pelora/bg.bmp").c_str(), &error);
  ASSERT_TRUE(bg);
  auto expected = [&](int px, int py) {
    const guchar *p =
        gdk_pixbuf_get_pixels(bg) + py * gdk_pixbuf_get_rowstride(bg) + px * gdk_pixbuf_get_n_channels(bg);
    return Rgb{p[0], p[1], p[2]};
  };
  const std::pair<int, int> places[] = {{5, 5}, {250, 30}, {5, 250}, {495, 495}, {250, 412}};
  EXPECT_TRUE(waitForScreen("shipped-skin", [&](const Image &s) {
    for (auto [px, py] : places)
      if (!(s.at(kWx + px, kWy + py) == expected(px, py))) return false;
    return true;
  }));
  g_object_unref(bg);
  EXPECT_TRUE(running(pid));
}

// The update server is down: the notice area shows our own page in the
// skin's colours, not the web engine's message on white.
TEST_F(LauncherTest, ServerDownShowsOurOwnNoticePage) {
  copyShippedSkin(game());
  // A port nobody listens on, for the list and the notice page alike.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  ::close(fd);
  const int port = ntohs(addr.sin_port);
  const int pid = startLauncher({"PELORA_NO_WEB_VIEW", "PELORA_SERVER_URL=http://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  // The shipped skin's notice area (20, 50, 460 x 250): mostly one dark
  // colour, with light text in it, never white.
  EXPECT_TRUE(waitForScreen(
      "server-down-notice",
      [](const Image &s) {
        int white = 0, light = 0;
        for (int y = 60; y < 290; y += 2)
          for (int x = 30; x < 470; x += 2) {
            const Rgb c = s.at(kWx + x, kWy + y);
            white += c.r > 245 && c.g > 245 && c.b > 245;
            light += c.r > 150 && c.g > 150 && c.b > 150;
          }
        return white < 50 && light > 100;
      },
      20000));
  EXPECT_TRUE(running(pid));
}

// The start: the guide's welcome scene, then the window no sooner than ten
// seconds later, and never an empty screen between them: the character stays
// until the window shows, then goes.
TEST_F(LauncherTest, TheGuideStaysUntilTheWindowShows) {
  writeTestSkin(game());
  serveNothingNew(serverRoot(), game());
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  const int pid = startLauncher();
  ASSERT_TRUE(waitForWindow("Drovik", 10000)) << readFile(folder() + "/launcher.out");
  bool afterItsScene = false; // seen past the scene's own end (about 5 s)
  while (!windowExists(kTitle)) {
    ASSERT_LT(seconds(), 40) << readFile(folder() + "/launcher.out");
    const bool guide = windowExists("Drovik");
    ASSERT_TRUE(guide || windowExists(kTitle)) << "nothing on the screen at " << seconds() << " s";
    if (seconds() > 7 && !afterItsScene) {
      afterItsScene = true;
      screenshot("guide-before-window");
    }
    ::usleep(200 * 1000);
  }
  EXPECT_GE(seconds(), 10);
  EXPECT_TRUE(afterItsScene);
  screenshot("window-shown");
  EXPECT_TRUE(waitWindowGone("Drovik", 5000));
  EXPECT_TRUE(running(pid));
}

TEST_F(LauncherWindowTest, EscapeIsClose) {
  const int pid = startAndWaitForPaint();
  waitForRunEnd();
  key(windowId, "Escape");
  EXPECT_EQ(waitExit(pid, 5000), 0);
}

TEST_F(LauncherWindowTest, TabShowsTheKeyboardFocusAndSpaceClicks) {
  const int pid = startAndWaitForPaint();
  waitForRunEnd();
  const TestSkin::Button &minimize = button("minimize");
  EXPECT_EQ(screenshot("no-focus").at(kWx + minimize.x + 1, kWy + minimize.y + 1), minimize.normal);
  // The first button takes the focus and shows its ring (the bitmap's colour
  // inverted along the inner edge).
  key(windowId, "Tab");
  EXPECT_TRUE(waitForScreen("focus-ring", [&](const Image &s) {
    int ring = 0;
    for (int px = 1; px < minimize.w - 1; ++px)
      ring += s.at(kWx + minimize.x + px, kWy + minimize.y + 1) == Rgb{245, 55, 245};
    return ring >= 3 && s.at(kWx + minimize.x + minimize.w / 2, kWy + minimize.y + minimize.h / 2) == minimize.normal;
  }));
  // On to close; the space bar clicks it.
  key(windowId, "Tab");
  key(windowId, "space");
  EXPECT_EQ(waitExit(pid, 5000), 0);
}

TEST_F(LauncherWindowTest, WindowsGameWithoutWineSaysToInstallIt) {
  writeFile(game() + "/dProtect.exe", "MZ" + std::string(62, '\0'));
  fs::permissions(game() + "/dProtect.exe", fs::perms::owner_all);
  // A search path without Wine, whether or not this machine has it.
  fs::create_directories(folder() + "/no-wine");
  const int pid = startAndWaitForPaint({"PATH=" + folder() + "/no-wine", "WINE"});
  waitForRunEnd();
  click(cx(button("startgame")), cy(button("startgame")));
  const auto box = waitForWindow("Error", 5000);
  ASSERT_TRUE(box);
  screenshot("wine-hint");
  ASSERT_FALSE(boxes().empty());
  const std::string shown = boxes().back();
  EXPECT_EQ(shown.rfind("Error\nFailed to launch application: dProtect.exe\n", 0), 0u) << shown;
  EXPECT_NE(shown.find("the game needs Wine"), std::string::npos) << shown;
  EXPECT_NE(shown.find("sudo apt install wine"), std::string::npos) << shown;
  key(*box, "Return");
  EXPECT_TRUE(running(pid));
}

TEST_F(LauncherWindowTest, OversizedStyleValuesAreCutToTheWindow) {
  std::string style = readFile(game() + "/patcher/skin_pelora/tessarin.style");
  // Sections read first win: these come before the test skin's own.
  style = "[close]\r\nxcoord=30000\r\nycoord=10\r\nwidth=5000\r\nheight=3000\r\n"
          "[text]\r\nxcoord=26\r\nycoord=302\r\nwidth=40000\r\nheight=42\r\n"
          "[progressbar]\r\nxcoord=-100\r\nycoord=360\r\nwidth=2147483647\r\nheight=12\r\n" +
          style;
  writeFile(game() + "/patcher/skin_pelora/tessarin.style", style);
  const int pid = startAndWaitForPaint();
  const std::string geometry = x({"xdotool", "getwindowgeometry", windowId}).out;
  EXPECT_NE(geometry.find("Geometry: 500x500"), std::string::npos) << geometry;
  const Image shot = screenshot("oversized");
  // The status text and the bar reach the window's right edge and no further.
  EXPECT_EQ(shot.at(kWx + 498, kWy + 340), (Rgb{240, 240, 240}));
  EXPECT_EQ(shot.at(kWx + 1, kWy + 365), (Rgb{2, 2, 2}));
  EXPECT_EQ(shot.at(kWx + 498, kWy + 365), (Rgb{2, 2, 2}));
  EXPECT_EQ(shot.at(kWx + 501, kWy + 340), (Rgb{0, 0, 0}));
  const std::string out = readFile(folder() + "/launcher.out");
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_EQ(out.find("CRITICAL"), std::string::npos) << out;
  EXPECT_TRUE(running(pid));
}

TEST_F(LauncherWindowTest, ScaledDesktopOnASmallScreenKeepsTheWindowOnIt) {
  // At scale 2 the 1024 x 768 screen is 512 x 384 of the window's pixels.
  const int pid = startLauncher({"GDK_SCALE=2"});
  windowId = waitForWindow(kTitle).value_or("");
  ASSERT_FALSE(windowId.empty()) << readFile(folder() + "/launcher.out");
  const auto [px, py] = windowPosition(windowId);
  EXPECT_EQ(px, 12);
  EXPECT_EQ(py, 0);
  // The close button (at 40, 10 of the skin) is on the screen and works.
  waitForRunEnd();
  const TestSkin::Button &close = button("close");
  click(px + 2 * (close.x + close.w / 2), py + 2 * (close.y + close.h / 2));
  EXPECT_EQ(waitExit(pid, 5000), 0);
}

TEST_F(LauncherTest, UnusableLockFolderSaysWhatFailed) {
  writeTestSkin(game());
  serveNothingNew(serverRoot(), game());
  const int pid = startLauncher({"XDG_RUNTIME_DIR=" + folder() + "/no-such-folder"});
  const auto box = waitForWindow("Error", 30000);
  ASSERT_TRUE(box) << readFile(folder() + "/launcher.out");
  // The error icon: red at the box's left, beside the text.
  const auto [bx, by] = windowPosition(*box);
  EXPECT_TRUE(waitForScreen("lock-failure", [&, bx = bx, by = by](const Image &s) {
    int red = 0;
    for (int py = by; py < by + 70; ++py)
      for (int px = bx; px < bx + 110; ++px) {
        const Rgb c = s.at(px, py);
        red += c.r > 150 && c.g < 80 && c.b < 80;
      }
    return red > 200;
  }));
  ASSERT_EQ(boxes().size(), 1u);
  const std::string shown = boxes()[0];
  EXPECT_EQ(shown.find("already running"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Cannot make the lock file " + folder() + "/no-such-folder/"), std::string::npos) << shown;
  EXPECT_NE(shown.find("No such file or directory"), std::string::npos) << shown;
  EXPECT_FALSE(windowExists(kTitle));
  key(*box, "Return");
  EXPECT_EQ(waitExit(pid, 5000), ENOENT);
}

TEST_F(LauncherTest, MissingVfsLibraryBoxNamesTheFileAndTheFoldersInUtf8) {
  writeTestSkin(game());
  // The program alone in a folder of its own: no HarrowVFS.so beside it, in
  // its private library folder or in the game folder.
  fs::create_directories(folder() + "/alone/bin");
  fs::copy_file(testing_support::binPath("PeloraOnline"), folder() + "/alone/bin/PeloraOnline");
  launcherProgram = folder() + "/alone/bin/PeloraOnline";
  const int pid = startLauncher();
  const auto box = waitForWindow("Error", 30000);
  ASSERT_TRUE(box) << readFile(folder() + "/launcher.out");
  screenshot("vfs-library-missing");
  ASSERT_EQ(boxes().size(), 1u);
  const std::string game = fs::canonical(this->game()).string();
  EXPECT_EQ(boxes()[0], "Error\nImpossible de charger la biblioth\xC3\xA8que dynamique HarrowVFS.dll\n"
                        "The game's VFS library HarrowVFS.so was looked for in:\n  " +
                            game + "\n  " + folder() + "/alone/bin\n  " + folder() +
                            "/alone/lib/peloraonline\nPut HarrowVFS.so in the game folder.");
  key(*box, "Return");
  EXPECT_NE(waitExit(pid, 5000).value_or(0), 0);
  // The log keeps the system's own 8-bit text.
  const std::string log = readFile(this->game() + "/patcher/error.log");
  EXPECT_EQ(log.rfind("Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll\r\n", 0), 0u) << log;
  const std::string out = readFile(folder() + "/launcher.out");
  EXPECT_EQ(out.find("Pango-WARNING"), std::string::npos) << out;
}
