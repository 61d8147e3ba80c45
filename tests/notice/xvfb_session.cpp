/*
 * Gives a GUI test process its own X server and home folders, then drives the GTK loop and reads
 * pixels back from the screen. The process id and folder path are shared state:
 * startPrivateDisplay fills them in and an exit handler uses them to clean up. Start the display
 * first, since the loop and screenshot helpers work on the display GTK opened. A typical check
 * pumps events until the window has drawn, takes a screenshot and measures the share of a colour
 * in it.
 */
#include "xvfb_session.h"

#include "support/xvfb.h"

#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gui_testing {

namespace {

pid_t xvfbPid = -1;
std::string folder;

void stopDisplay() {
  testing_support::stopXvfb(xvfbPid);
  xvfbPid = -1;
  if (!folder.empty()) {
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
  // Later calls repeat the first outcome, including its reason, and never try again.
  if (started) return failure.empty() || fail(error, failure);
  started = true;

  char pattern[] = "/tmp/pelora-gui-XXXXXX";
  if (!::mkdtemp(pattern)) return fail(error, failure = "cannot make a temporary folder");
  folder = pattern;
  // Registered before Xvfb starts, so the folder is also removed when a later step fails.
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

  std::string display;
  xvfbPid = testing_support::startXvfb(display);
  if (xvfbPid < 0) return fail(error, failure = "Xvfb did not start");
  ::setenv("DISPLAY", display.c_str(), 1);
  // GTK reads the environment as it initialises, so every variable must be set by now.
  if (!gtk_init_check(nullptr, nullptr)) return fail(error, failure = "GTK cannot open the display " + display);
  return true;
}

bool runUntil(const std::function<bool()> &done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // One last check at the deadline counts a condition met by the final iteration.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // The iteration doesn't block, so the deadline is still noticed when no events come; the 2 ms
    // sleep avoids a busy loop.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The extra second lets the condition, not the timeout, end the wait.
  runUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, ms + 1000);
}

GdkPixbuf *screenshot(int x, int y, int width, int height) {
  // Waits until the X server has handled the requests sent so far, so the picture includes them.
  gdk_display_sync(gdk_display_get_default());
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
}

Pixel pixelAt(GdkPixbuf *picture, int x, int y) {
  const int channels = gdk_pixbuf_get_n_channels(picture);
  // Rows may be padded, so step by the rowstride, not width times channels. X and y must lie
  // inside the picture.
  const guchar *row = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture);
  const guchar *p = row + x * channels;
  return {p[0], p[1], p[2]};
}

double shareOfColour(GdkPixbuf *picture, Pixel colour, int tolerance) {
  const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  if (w == 0 || h == 0) return 0;
  long matching = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Pixel p = pixelAt(picture, x, y);
      // Each channel must match by itself: with tolerance 10, a red of 200 accepts 190 to 210.
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance)
        ++matching;
    }
  return static_cast<double>(matching) / (static_cast<double>(w) * h);
}

std::string savePicture(GdkPixbuf *picture, const std::string &name) {
  const char *keep = std::getenv("PELORA_TEST_PICTURES"); // a folder that outlives the test
  const std::string path = std::string(keep ? keep : folder.c_str()) + "/" + name + ".png";
  gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  return path;
}

} // namespace gui_testing
