/*
 * Drives a real launcher process on a private X display and reads back what it did from exit
 * codes, screenshots and log files. SetUp prepares folders, environment, HTTP server and Xvfb in
 * that order, and the launcher and the command-line tools inherit that environment. A test then
 * puts a skin and a patch list in place, starts the launcher, moves it along with xdotool and
 * polls until a window, colour or status text turns up or a deadline passes. The list of started
 * process ids ties starting, waiting and TearDown together: a reaped process is struck out there.
 */
#include "gui_session.h"

#include "app/patcher_settings.h"
#include "patch/patch_run.h"
#include "support/xvfb.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::CommandResult;
using testing_support::runCommand;

namespace gui_testing {

// The ten colours differ from one another and from both background colours, so one pixel tells
// which button it belongs to and whether it is hovered. Bitmap sizes differ from the button sizes
// on purpose of the stretch check: startgame's 10 x 10 bitmap has to fill 100 x 40.
const TestSkin::Button TestSkin::buttons[5] = {
    {"minimize", 10, 10, 20, 20, 20, {10, 200, 10}, {200, 200, 10}},
    {"close", 40, 10, 20, 20, 20, {200, 10, 10}, {250, 120, 120}},
    {"startgame", 100, 400, 100, 40, 10, {0, 0, 255}, {255, 0, 255}},
    {"register", 220, 400, 100, 40, 40, {0, 160, 160}, {120, 255, 255}},
    {"cancel", 340, 400, 100, 40, 40, {160, 160, 0}, {255, 255, 140}},
};

// Pixels lie row by row, three bytes each, without padding: (2, 1) in a 1024 wide image starts at
// byte (1024 + 2) * 3 = 3078. Places outside give black, so an empty image reads as black
// everywhere.
Rgb Image::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::string describe(Rgb c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

namespace {

// Low byte first, as the bitmap format wants, whatever the byte order of the machine.
void put16(std::string &s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string &s, unsigned v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

void writeBitmapRows(const std::string &path, int width, int height, Rgb top, Rgb bottom) {
  // Each bitmap row must end on a multiple of four bytes. A width of 10 gives 30 bytes and 2 of
  // padding; a width of 20 gives 60, where the outer % 4 turns 4 into 0.
  const int row = width * 3, pad = (4 - row % 4) % 4;
  std::string out = "BM";
  // The pixels start after 54 bytes of headers (14 + 40), so a 10 x 10 bitmap takes 54 + 32 * 10 =
  // 374 bytes.
  put32(out, 54 + (row + pad) * height);
  put32(out, 0);
  put32(out, 54);
  put32(out, 40);
  put32(out, width);
  put32(out, height);
  put16(out, 1);
  put16(out, 24);
  put32(out, 0);
  put32(out, (row + pad) * height);
  put32(out, 2835);
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  for (int y = height - 1; y >= 0; --y) { // bottom-up rows
    // Here y counts from the top of the picture although the rows are written from the bottom up.
    // With an odd height the middle row goes to the bottom colour.
    const Rgb c = y < height / 2 ? top : bottom;
    for (int x = 0; x < width; ++x) {
      // A 24-bit bitmap stores blue first; in the order of Rgb, red and blue would be swapped.
      out += static_cast<char>(c.b);
      out += static_cast<char>(c.g);
      out += static_cast<char>(c.r);
    }
    out.append(pad, '\0');
  }
  testing_support::writeFile(path, out);
}

// The steady clock does not jump when the system time is set, so deadlines hold. Its values mean
// something only as differences.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

void writeBitmap(const std::string &path, int width, int height, Rgb colour) {
  writeBitmapRows(path, width, height, colour, colour);
}

void writeTwoToneBitmap(const std::string &path, int width, int height, Rgb top, Rgb bottom) {
  writeBitmapRows(path, width, height, top, bottom);
}

void writeTestSkin(const std::string &game) {
  const std::string skin = game + "/patcher/skin_pelora";
  fs::create_directories(skin);
  writeTwoToneBitmap(skin + "/bg.bmp", 500, 500, TestSkin::bgTop, TestSkin::bgBottom);
  std::ostringstream style;
  auto section = [&](const char *name, int x, int y, int w, int h) {
    style << "[" << name << "]\r\nxcoord=" << x << "\r\nycoord=" << y << "\r\nwidth=" << w << "\r\nheight=" << h
          << "\r\n";
  };
  // A button's name is used for both bitmap files and for its style section, so the three stay in
  // step when the table changes.
  for (const TestSkin::Button &b : TestSkin::buttons) {
    writeBitmap(skin + "/" + b.name + ".bmp", b.bitmapSize, b.bitmapSize, b.normal);
    writeBitmap(skin + "/" + b.name + "_hover.bmp", b.bitmapSize, b.bitmapSize, b.hover);
    section(b.name, b.x, b.y, b.w, b.h);
  }
  section("progressbar", TestSkin::barX, TestSkin::barY, TestSkin::barW, TestSkin::barH);
  section("frame", TestSkin::frameX, TestSkin::frameY, TestSkin::frameW, TestSkin::frameH);
  section("text", TestSkin::textX, TestSkin::textY, TestSkin::textW, TestSkin::textH);
  testing_support::writeFile(skin + "/tessarin.style", style.str());
}

// Files of the same name are replaced and others are left, so this can also go over a skin folder
// that already exists.
void copyShippedSkin(const std::string &game) {
  fs::create_directories(game + "/patcher");
  fs::copy(std::string(PELORA_SOURCE_DIR) + "/assets/skin_pelora", game + "/patcher/skin_pelora",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// PATH must start with a slash, because it is appended to ROOT as it stands.
void serveFile(const std::string &root, const std::string &path, const std::string &content) {
  fs::create_directories(fs::path(root + path).parent_path());
  testing_support::writeFile(root + path, content);
}

void serveNothingNew(const std::string &root, const std::string &game) {
  serveFile(root, "/downloads/patchlist1.txt", "1 FLD base.rar\r\n");
  testing_support::writeFile(game + "/patcher.file", "1");
}

// The base class comes first because folder() is needed from the next line on. The variables are
// set in the test process itself, so launchers and tools started later inherit them; a derived
// SetUp calls this before it writes into game().
void LauncherTest::SetUp() {
  TempFolderTest::SetUp();
  const std::string root = folder();
  for (const char *d : {"home", "runtime", "cache", "config", "data", "game", "srv"})
    fs::create_directories(root + "/" + d);
  server = std::make_unique<testing_support::HttpTestServer>(serverRoot());
  ::chmod((root + "/runtime").c_str(), 0700);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("PELORA_SERVER_URL");

  // One folder per test, named after suite and test. It is emptied first, so that screenshots of
  // an earlier run cannot be taken for this one's.
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  artifacts_ = std::string(PELORA_BIN_DIR) + "/../test-artifacts/gui/" + info->test_suite_name() + "." + info->name();
  fs::remove_all(artifacts_);
  fs::create_directories(artifacts_);

  xvfbPid_ = testing_support::startXvfb(display);
  // A failed assertion here skips the test body, but gtest still calls TearDown.
  ASSERT_GT(xvfbPid_, 0) << "Xvfb did not start";
  ::setenv("DISPLAY", display.c_str(), 1);
}

void LauncherTest::TearDown() {
  // Only the launchers this test started and has not reaped yet.
  for (int pid : launchers_) {
    // Reaped launchers are marked -1. Passed on, that value would make waitpid take any child,
    // Xvfb included, and make kill signal every process it may.
    if (pid <= 0) continue;
    int status;
    // Zero means the process still runs. Any other result means there is nothing left to kill.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  // Display and server go after the launchers that use them, and the base class goes last.
  testing_support::stopXvfb(xvfbPid_);
  server.reset();
  TempFolderTest::TearDown();
}

// Forks and returns at once with the process id; the window may appear much later, so callers wait
// for it. If the child cannot enter the game folder or run the program, it ends with 126 or 127,
// which waitExit reports like any other status.
int LauncherTest::startLauncher(const std::vector<std::string> &extraEnv) {
  const std::string out = folder() + "/launcher.out";
  // A bare name is a program of the build; a path is taken as it is.
  const bool isPath = launcherProgram.find('/') != std::string::npos;
  const std::string program = isPath ? launcherProgram : testing_support::binPath(launcherProgram);
  const std::string name = fs::path(program).filename().string();
  const std::string serverUrl = server->url(), statusLog = folder() + "/status.log", gameFolder = game();
  const std::string boxLog = folder() + "/boxes.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit leaves out the exit handlers and buffered output that the child copied from the test
    // process.
    if (::chdir(gameFolder.c_str()) != 0) ::_exit(126);
    // Appending keeps the output of several launchers in one test, as when a second copy is
    // started.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("PELORA_SERVER_URL", serverUrl.c_str(), 1);
    ::setenv("PELORA_STATUS_LOG", statusLog.c_str(), 1);
    ::setenv("PELORA_BOX_LOG", boxLog.c_str(), 1);
    // No notice web view unless a test asks for it, and a silent guide.
    ::setenv("PELORA_NO_WEB_VIEW", "1", 1);
    ::setenv("PELORA_GUIDE_QUIET", "1", 1);
    // These come after the defaults so that they can override them. "GDK_SCALE=2" sets a variable,
    // while a bare "DISPLAY" removes it; the split is at the first equals sign, so a value may
    // contain more of them.
    for (const std::string &e : extraEnv) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos)
        ::unsetenv(e.c_str());
      else
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    ::execl(program.c_str(), name.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  launchers_.push_back(pid);
  return pid;
}

// Gives none on timeout and also when waitpid fails, for example because the process was reaped
// before. A launcher killed by signal 9 gives 128 + 9 = 137, and an exit code of -1 arrives as
// 255.
std::optional<int> LauncherTest::waitExit(int pid, int timeoutMs) {
  const long long end = nowMs() + timeoutMs;
  for (;;) {
    int status;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      for (int &p : launchers_)
        if (p == pid) p = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 || nowMs() > end) return std::nullopt;
    ::usleep(20 * 1000);
  }
}

// Finding the process ended also reaps it and drops its status, so a later waitExit gives none.
// Where the status matters, call waitExit first.
bool LauncherTest::running(int pid) {
  int status;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid)
    for (int &p : launchers_)
      if (p == pid) p = -1;
  return r == 0;
}

// The first element must be a bare program name; the fixed folder makes the choice of tool
// independent of PATH.
CommandResult LauncherTest::x(const std::vector<std::string> &argv) {
  std::vector<std::string> full = argv;
  full[0] = "/usr/bin/" + full[0];
  return runCommand(full);
}

// xdotool takes the name as a regular expression. The anchors keep "Drovik" from matching
// "Drovik-Pelora - Patcher", and special characters in a name would need escaping.
bool LauncherTest::windowExists(const std::string &name) {
  return !x({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}).out.empty();
}

std::optional<std::string> LauncherTest::waitForWindow(const std::string &name, int timeoutMs) {
  const long long end = nowMs() + timeoutMs;
  do {
    const std::string out = x({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}).out;
    // xdotool prints one window id per line; the first is taken.
    if (!out.empty()) return out.substr(0, out.find('\n'));
    ::usleep(50 * 1000);
  } while (nowMs() < end);
  return std::nullopt;
}

// A window that has not appeared yet counts as gone, so wait for it to show before calling this.
bool LauncherTest::waitWindowGone(const std::string &name, int timeoutMs) {
  const long long end = nowMs() + timeoutMs;
  do {
    if (!windowExists(name)) return true;
    ::usleep(50 * 1000);
  } while (nowMs() < end);
  return false;
}

// Reads "Position: 262,134" as {262, 134}; {-1, -1} stands for a window whose position was not
// printed.
std::pair<int, int> LauncherTest::windowPosition(const std::string &id) {
  const std::string out = x({"xdotool", "getwindowgeometry", id}).out;
  int px = -1, py = -1;
  const size_t at = out.find("Position: ");
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "Position: %d,%d", &px, &py);
  return {px, py};
}

void LauncherTest::moveMouse(int px, int py) { x({"xdotool", "mousemove", std::to_string(px), std::to_string(py)}); }

void LauncherTest::click(int px, int py) {
  x({"xdotool", "mousemove", std::to_string(px), std::to_string(py), "click", "1"});
}

// The key goes to whichever window has the focus, so the pause gives the focus change time to take
// effect. Key names are xdotool's, such as Return or space.
void LauncherTest::key(const std::string &id, const std::string &keyName) {
  x({"xdotool", "windowfocus", id});
  ::usleep(100 * 1000);
  x({"xdotool", "key", keyName});
}

// The picture goes through a PNG file under the artifacts folder, and a repeated name overwrites
// it, which is how waitForScreen keeps its last shot. An unreadable file gives an empty image.
Image LauncherTest::screenshot(const std::string &name) {
  const std::string path = artifacts_ + "/" + name + ".png";
  x({"import", "-display", display, "-window", "root", path});
  Image image;
  GError *error = nullptr;
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    g_clear_error(&error);
    return image;
  }
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  // A pixbuf row may be padded and may carry an alpha channel, so the copy below steps by stride
  // and channels and keeps three bytes per pixel.
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
  image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y)
    for (int xx = 0; xx < image.width; ++xx)
      for (int c = 0; c < 3; ++c)
        image.rgb[(static_cast<size_t>(y) * image.width + xx) * 3 + c] = pixels[y * stride + xx * channels + c];
  g_object_unref(pixbuf);
  return image;
}

// A form feed closes each text. Whatever follows the last one is left out, so a text still being
// written is not returned half done.
std::vector<std::string> LauncherTest::statusTexts() const {
  std::vector<std::string> texts;
  const std::string path = folder() + "/status.log";
  if (!fs::exists(path)) return texts;
  std::string all = testing_support::readFile(path), current;
  for (char c : all) {
    if (c == '\f') {
      texts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return texts;
}

std::vector<std::string> LauncherTest::boxes() const {
  std::vector<std::string> shown;
  const std::string path = folder() + "/boxes.log";
  if (!fs::exists(path)) return shown;
  std::string current;
  for (char c : testing_support::readFile(path)) {
    if (c == '\f') {
      shown.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return shown;
}

// A line starts where a row with ink follows one without. Rows blank, ink, ink, blank, ink make
// two lines; lines that touch count as one.
int textLinesIn(const Image &shot, int x, int y, int w, int h) {
  int lines = 0;
  bool inLine = false;
  for (int row = y; row < y + h; ++row) {
    bool ink = false;
    for (int col = x; col < x + w && !ink; ++col) {
      const Rgb c = shot.at(col, row);
      // All three channels must be dark. The test skin's backgrounds pass this too, so the area
      // has to have a light ground.
      ink = c.r < 128 && c.g < 128 && c.b < 128;
    }
    if (ink && !inLine) ++lines;
    inLine = ink;
  }
  return lines;
}

// Searches the whole log each time, so a text that came and went before the call still counts.
bool LauncherTest::waitForStatus(const std::string &prefix, int timeoutMs) {
  const long long end = nowMs() + timeoutMs;
  do {
    for (const std::string &t : statusTexts())
      if (t.rfind(prefix, 0) == 0) return true;
    ::usleep(50 * 1000);
  } while (nowMs() < end);
  return false;
}

// Runs inside the test process, not in a launcher. It replaces the served patchlist1.txt, so a
// test with a list of its own should serve it afterwards.
bool LauncherTest::patchRunIsReal() {
  // A run against the nothing-new list in a folder of its own: the real run
  // reports (at least its end); the placeholder reports nothing.
  const std::string probe = folder() + "/probe";
  fs::create_directories(probe + "/patcher");
  serveNothingNew(serverRoot(), probe);
  // The current folder belongs to the whole process, so it is put back once the run's state is
  // gone.
  const fs::path previous = fs::current_path();
  fs::current_path(probe);
  PatcherSettings settings;
  fillPatcherSettings(settings, Variant::Pelora);
  setUpdateServer(settings, server->url());
  {
    PatchRunState state;
    PatchRunConfig config;
    config.settings = &settings;
    // An exception is swallowed so that finishPatchRun and the return to the previous folder still
    // happen; the answer rests on what was reported.
    try {
      runPatchRun(state, config);
    } catch (...) {
    }
    finishPatchRun(state);
  }
  fs::current_path(previous);
  return !front.statusTexts().empty() || !front.messageBoxes().empty();
}

} // namespace gui_testing
