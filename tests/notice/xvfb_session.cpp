/*
 * Gives a test program its own X server and throwaway home folders, then helps it run the GTK main
 * loop and examine what was drawn. startPrivateDisplay comes first, since screenshot needs the
 * display it opens. The server's process id and the folder are shared by the whole process and
 * cleaned up by an exit handler.
 */
#include "xvfb_session.h"

#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gui_testing {

namespace {

pid_t xvfbPid = -1;
std::string folder;

void stopDisplay() {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (xvfbPid > 0) {
    ::kill(xvfbPid, SIGTERM);
    ::waitpid(xvfbPid, nullptr, 0);
    xvfbPid = -1;
  }
  if (!folder.empty()) {
    // The error_code form reports a failed removal instead of throwing out of an exit handler.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

bool fail(std::string *error, const std::string &why) {
  if (error) *error = why;
  return false;
}

} // namespace

const std::string &privateFolder() { return folder; }

bool startPrivateDisplay(std::string *error) {
  static bool started = false;
  static std::string failure;
  // Only the first call does the work; later calls repeat its result, an empty failure text
  // meaning success.
  if (started) return failure.empty() || fail(error, failure);
  started = true;

  char pattern[] = "/tmp/pelora-gui-XXXXXX";
  if (!::mkdtemp(pattern)) return fail(error, failure = "cannot make a temporary folder");
  folder = pattern;
  // Registered before the server starts, so later failures clean up too. The forked child leaves
  // through _exit, which skips this handler and keeps the parent's folder.
  std::atexit(stopDisplay);
  for (const char *sub : {"home", "config", "cache", "data", "runtime"}) {
    const std::string path = folder + "/" + sub;
    ::mkdir(path.c_str(), 0700);
  }
  ::setenv("HOME", (folder + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (folder + "/runtime").c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  int fds[2];
  if (::pipe(fds) != 0) return fail(error, failure = "cannot make a pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return fail(error, failure = "cannot fork");
  if (pid == 0) {
    ::close(fds[0]);
    // This pipe end stays open across exec, so Xvfb can write its display number to it.
    const std::string fd = std::to_string(fds[1]);
    // Xvfb tells of every display number it finds taken; keep that out of
    // the test's output. Nor does it hold the output open: a caller reading
    // this process's output through a pipe would wait for ever once this
    // process died without stopping it.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
             static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  xvfbPid = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // The parent has closed its write end, so a server that dies early gives end of file here
    // instead of using up the 20 s.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // A reply of "99" and a newline is trimmed to "99", making DISPLAY ":99".
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
    number.pop_back();
  if (number.empty()) return fail(error, failure = "Xvfb did not start");
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  // GTK reads the display and backend from the environment, so this follows the setenv calls.
  if (!gtk_init_check(nullptr, nullptr)) return fail(error, failure = "GTK cannot open the display :" + number);
  return true;
}

bool runUntil(const std::function<bool()> &done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // One last check at the deadline catches a condition that has just come true. DONE runs on
    // every turn, so it must bear repeated calls.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // The iteration does not block; the 2 ms sleep keeps an idle wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The extra second lets the condition end the wait rather than the timeout.
  runUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, ms + 1000);
}

GdkPixbuf *screenshot(int x, int y, int width, int height) {
  // Waits until the X server has handled the drawing requests already sent. The caller owns the
  // returned picture.
  gdk_display_sync(gdk_display_get_default());
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
}

Pixel pixelAt(GdkPixbuf *picture, int x, int y) {
  const int channels = gdk_pixbuf_get_n_channels(picture);
  // Rows can be padded, so the row step is the rowstride, not width times channels. With 3
  // channels, x = 5 starts at byte 15 of its row.
  const guchar *row = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture);
  const guchar *p = row + x * channels;
  return {p[0], p[1], p[2]};
}

// Each channel must match on its own: with tolerance 6, a green of 164 accepts 158 to 170. An
// empty picture gives 0, avoiding a division by zero.
double shareOfColour(GdkPixbuf *picture, Pixel colour, int tolerance) {
  const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  if (w == 0 || h == 0) return 0;
  long matching = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Pixel p = pixelAt(picture, x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance)
        ++matching;
    }
  return static_cast<double>(matching) / (static_cast<double>(w) * h);
}

std::string savePicture(GdkPixbuf *picture, const std::string &name) {
  const char *keep = std::getenv("PELORA_TEST_PICTURES"); // a folder that outlives the test
  // Without the variable, the picture lands in the private folder and is deleted at exit.
  const std::string path = std::string(keep ? keep : folder.c_str()) + "/" + name + ".png";
  gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  return path;
}

} // namespace gui_testing
