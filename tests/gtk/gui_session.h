#pragma once
// What the window tests need around the launcher: an Xvfb display of their
// own, HOME and XDG folders of their own, the launcher started in a game
// folder, xdotool to drive it and screenshots to check it by pixel colour.
#include "app/front_end.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gui_testing {

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const;
};

std::string describe(Rgb c);

// Writes a 24-bit Windows bitmap of one colour.
void writeBitmap(const std::string &path, int width, int height, Rgb colour);
// A bitmap whose top half is TOP and bottom half BOTTOM.
void writeTwoToneBitmap(const std::string &path, int width, int height, Rgb top, Rgb bottom);

// The test skin: one colour per bitmap, at known places.
struct TestSkin {
  static constexpr Rgb bgTop{30, 60, 90}, bgBottom{90, 60, 30};
  struct Button {
    const char *name;
    int x, y, w, h;
    int bitmapSize; // square bitmaps of this size, stretched over the button
    Rgb normal, hover;
  };
  static const Button buttons[5];
  static constexpr int barX = 20, barY = 360, barW = 460, barH = 12;
  static constexpr int frameX = 20, frameY = 296, frameW = 460, frameH = 54;
  static constexpr int textX = 26, textY = 302, textW = 448, textH = 42;
};
// Writes the test skin into GAME/patcher/skin_pelora (the folder must exist).
void writeTestSkin(const std::string &game);
// Copies the skin shipped with the project into GAME/patcher/skin_pelora.
void copyShippedSkin(const std::string &game);

// Writes CONTENT as the file the server answers for PATH below ROOT.
void serveFile(const std::string &root, const std::string &path, const std::string &content);
// The run's "nothing new" patch list below the server's ROOT: GAME holds patch 1.
void serveNothingNew(const std::string &root, const std::string &game);

// The number of text lines (bands of rows with dark pixels) in the area at
// X, Y of W x H of SHOT.
int textLinesIn(const Image &shot, int x, int y, int w, int h);

class LauncherTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // The game folder (below the test's folder) and its patcher folder.
  std::string game() const { return folder() + "/game"; }

  // Starts the launcher program (launcherProgram: a program of the build, or
  // a path) in the game folder; its output goes to launcher.out.
  int startLauncher(const std::vector<std::string> &extraEnv = {});
  std::string launcherProgram = "PeloraOnline";
  // Its exit status (128 + signal), or none when it runs past TIMEOUTMS.
  std::optional<int> waitExit(int pid, int timeoutMs);
  bool running(int pid);

  // xdotool and friends on the test's display.
  testing_support::CommandResult x(const std::vector<std::string> &argv);
  // The id of the first window whose name is NAME, waiting up to TIMEOUTMS.
  std::optional<std::string> waitForWindow(const std::string &name, int timeoutMs = 30000);
  bool windowExists(const std::string &name);
  // Waits until no window is named NAME.
  bool waitWindowGone(const std::string &name, int timeoutMs = 5000);
  // Position of window ID on the screen.
  std::pair<int, int> windowPosition(const std::string &id);
  void moveMouse(int x, int y);
  void click(int x, int y);
  // Gives window ID the keyboard and types KEY there (no window manager).
  void key(const std::string &id, const std::string &keyName);

  // A screenshot of the whole screen, kept as NAME.png under test-artifacts.
  Image screenshot(const std::string &name);
  // Takes screenshots until CHECK holds or TIMEOUTMS pass; the last is kept as NAME.
  template <typename Check> bool waitForScreen(const std::string &name, Check check, int timeoutMs = 8000);

  // The status texts the window showed, in order.
  std::vector<std::string> statusTexts() const;
  bool waitForStatus(const std::string &prefix, int timeoutMs);
  // The boxes the launcher showed, in order: each its caption, a line end and
  // the text of its label (UTF-8).
  std::vector<std::string> boxes() const;

  // True when the patch run is the real one (it reports on a run against
  // SERVER); false while it is still a placeholder that reports nothing.
  bool patchRunIsReal();

  // The update server, serving serverRoot().
  std::unique_ptr<testing_support::HttpTestServer> server;
  std::string serverRoot() const { return folder() + "/srv"; }
  std::string display;

private:
  int xvfbPid_ = -1;
  std::vector<int> launchers_;
  std::string artifacts_;
};

template <typename Check> bool LauncherTest::waitForScreen(const std::string &name, Check check, int timeoutMs) {
  for (int waited = 0;; waited += 150) {
    const Image shot = screenshot(name);
    if (check(shot)) return true;
    if (waited >= timeoutMs) return false;
    ::usleep(150 * 1000);
  }
}

} // namespace gui_testing
