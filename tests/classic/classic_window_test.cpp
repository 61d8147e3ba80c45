// PeloraOnlineClassic's window under Xvfb: its first run, a start-up that
// leaves 3DDATA\STB alone, the progress bar in the system's colours during a
// download, and start option 1 starting the game at once while patching.
#include "gtk/gui_session.h"

#include <filesystem>

using namespace gui_testing;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

const char *const kTitle = "Drovik-Pelora - Patcher";
constexpr int kWx = 262, kWy = 134;
// The bar's colours when nobody sets them: the system's highlight and face.
constexpr Rgb kSystemBar{0, 0, 128}, kSystemBackground{212, 208, 200};
constexpr Rgb kPeloraBar{250, 152, 9}, kPeloraBackground{2, 2, 2};
// The Classic build's patch list.
const char *const kClassicList = "/downloads/patchlist.txt";

int cx(const TestSkin::Button &b) { return kWx + b.x + b.w / 2; }
int cy(const TestSkin::Button &b) { return kWy + b.y + b.h / 2; }
const TestSkin::Button &button(const char *name) {
  for (const TestSkin::Button &b : TestSkin::buttons)
    if (std::string(b.name) == name) return b;
  throw std::runtime_error(name);
}

} // namespace

class ClassicWindowTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    launcherProgram = "PeloraOnlineClassic";
  }
};

TEST_F(ClassicWindowTest, FirstRunMakesTheWorkspaceFolderAndShowsNoWindow) {
  const int pid = startLauncher();
  // The box has the default caption, the program's name; its text names the
  const auto box = waitForWindow("PeloraOnlineClassic", 30000);
  ASSERT_TRUE(box) << readFile(folder() + "/launcher.out");
  screenshot("first-run");
  // tessarin directory, then where the skin goes.
  EXPECT_EQ(boxes(), std::vector<std::string>{
                         "PeloraOnlineClassic\ntessarin directory created, please copy files inside and configure!\n\n"
                         "Copy the skin folder skin_pelora (tessarin.style and its bitmaps) into " +
                         std::filesystem::canonical(game()).string() + "/patcher."});
  EXPECT_FALSE(windowExists(kTitle));
  key(*box, "Return");
  EXPECT_EQ(waitExit(pid, 5000), 255); // -1
  EXPECT_TRUE(fs::is_directory(game() + "/patcher"));
  EXPECT_TRUE(fs::is_empty(game() + "/patcher"));
}

TEST_F(ClassicWindowTest, StartUpLeavesTheStbFolderAlone) {
  writeTestSkin(game());
  serveFile(serverRoot(), kClassicList, "1 FLD base.rar\r\n");
  writeFile(game() + "/patcher.file", "1");
  fs::create_directories(game() + "/3DDATA/STB/sub");
  writeFile(game() + "/3DDATA/STB/item.stb", "x");
  writeFile(game() + "/3DDATA/STB/sub/list.stb", "y");
  writeFile(game() + "/patcher/error.log", "old\r\n");

  const int pid = startLauncher();
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  EXPECT_TRUE(waitForStatus("Status: No new updates.", 30000));
  EXPECT_EQ(readFile(game() + "/3DDATA/STB/item.stb"), "x");
  EXPECT_EQ(readFile(game() + "/3DDATA/STB/sub/list.stb"), "y");
  EXPECT_FALSE(fs::exists(game() + "/patcher/error.log")); // the log is still started afresh
  // After the run the bar is untouched: the system's face colour all along.
  EXPECT_TRUE(waitForScreen("after-run", [](const Image &s) {
    return s.at(kWx + TestSkin::barX + 5, kWy + TestSkin::barY + 5) == kSystemBackground;
  }));
  EXPECT_TRUE(running(pid));
}

// A download that stops halfway and stays open, with dProtect.exe ready.
class ClassicPatchingTest : public ClassicWindowTest {
protected:
  void SetUp() override {
    ClassicWindowTest::SetUp();
    writeTestSkin(game());
    serveFile(serverRoot(), kClassicList, "1 FLD big.rar\r\n");
    serveFile(serverRoot(), "/downloads/big.rar", std::string(200000, 'r'));
    server->setFault("/downloads/big.rar", testing_support::HttpFault::Stall, 100000);
    writeFile(game() + "/patcher.file", "0");
    writeFile(game() + "/dProtect.exe", "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(game() + "/dProtect.exe", fs::perms::owner_all);
    pid = startLauncher();
    ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
    ASSERT_TRUE(waitForStatus("Status: Downloading big.rar...", 45000)) << readFile(folder() + "/launcher.out");
  }
  int pid = -1;
};

TEST_F(ClassicPatchingTest, ProgressBarKeepsTheSystemsColoursDuringADownload) {
  // Half the file has arrived: the system's highlight over the left half, its
  // face colour over the right, and never the full build's colours.
  const int y = kWy + TestSkin::barY + TestSkin::barH / 2;
  const int left = kWx + TestSkin::barX + 5, quarter = kWx + TestSkin::barX + TestSkin::barW * 4 / 10;
  const int rightQuarter = kWx + TestSkin::barX + TestSkin::barW * 6 / 10,
            right = kWx + TestSkin::barX + TestSkin::barW - 5;
  EXPECT_TRUE(waitForScreen("download-progress", [&](const Image &s) {
    return s.at(left, y) == kSystemBar && s.at(quarter, y) == kSystemBar &&
           s.at(rightQuarter, y) == kSystemBackground && s.at(right, y) == kSystemBackground;
  }));
  const Image shot = screenshot("download-progress-checked");
  for (int px : {left, quarter, rightQuarter, right}) {
    EXPECT_FALSE(shot.at(px, y) == kPeloraBar) << px;
    EXPECT_FALSE(shot.at(px, y) == kPeloraBackground) << px;
  }
}

TEST_F(ClassicPatchingTest, StartOptionOneStartsTheGameAtOnceWhilePatching) {
  click(cx(button("startgame")), cy(button("startgame")));
  EXPECT_EQ(waitExit(pid, 10000), 0);
  for (int i = 0; i < 100 && !fs::exists(game() + "/started.txt"); ++i)
    ::usleep(50 * 1000);
  EXPECT_EQ(readFile(game() + "/started.txt"), fs::canonical(game()).string() + "\n");
  // No refusal box, and the launcher is gone.
  EXPECT_FALSE(windowExists("Error"));
  EXPECT_FALSE(windowExists(kTitle));
  EXPECT_FALSE(fs::exists(game() + "/patcher/error.log"));
  // The run was stopped mid-download: nothing was recorded.
  EXPECT_EQ(readFile(game() + "/patcher.file"), "0");
}

TEST_F(ClassicWindowTest, StartDuringTheDownloadSceneEndsAtOnce) {
  writeTestSkin(game());
  serveFile(serverRoot(), kClassicList, "1 FLD big.rar\r\n");
  serveFile(serverRoot(), "/downloads/big.rar", std::string(1000, 'r'));
  writeFile(game() + "/patcher.file", "0");
  writeFile(game() + "/dProtect.exe", "#!/bin/sh\ntouch started.txt\n");
  fs::permissions(game() + "/dProtect.exe", fs::perms::owner_all);
  const int pid = startLauncher();
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  ASSERT_TRUE(waitForWindow("Drovik", 10000)); // the download scene
  click(cx(button("startgame")), cy(button("startgame")));
  // The game starts, the launcher's windows go at once and the process follows.
  EXPECT_TRUE(waitWindowGone(kTitle, 500));
  EXPECT_TRUE(waitWindowGone("Drovik", 500));
  EXPECT_EQ(waitExit(pid, 2000), 0) << readFile(folder() + "/launcher.out") << readFile(folder() + "/status.log")
                                    << readFile(folder() + "/boxes.log");
  for (int i = 0; i < 100 && !fs::exists(game() + "/started.txt"); ++i)
    ::usleep(50 * 1000);
  EXPECT_TRUE(fs::exists(game() + "/started.txt"));
}
