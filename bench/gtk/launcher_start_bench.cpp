// Start-up and memory of the launcher against minimal GTK programs that load
// the same bitmaps (bench_gui_minimal_window, and
// bench_gui_minimal_download_window, which also downloads the same file with
// the same libcurl and draws its status text as the launcher does),
// alternating in the same run on a private Xvfb:
//  - from process start to the first paint of the window (seen on the screen:
//    the background's corner pixel appears), less the welcome scene, which the
//    launcher reports through PELORA_TIMING_LOG; against the bare window;
//  - resident memory during the download of one patch (held open by the
//    loopback server after 1 MiB), 0.5 s after the status text first says
//    "Downloading", for the launchers and the downloading window alike; the
//    bare window's after its first paint.
// Targets: time ratio at most 1.5 against the bare window, memory ratio at
// most 1.3 against the downloading window, for the launchers without a notice
// page (PELORA_NO_WEB_VIEW); each ratio is that of one round's launcher to the
// same round's minimal program, and every row is printed as a BENCH-ROW. The
// launcher's memory against the bare window is reported without a goal. One
// more row shows the launcher with its notice page: the web view module and
// the web engine are loaded after the first paint, so its first paint should
// match, and its memory (the launcher process only, not the web engine's own
// processes, measured once the page was asked for) shows what the notice page
// adds.
#include "bench/common/bench_row.h"
#include "support/http_test_server.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string root;

void writeFile(const std::string &path, const std::string &content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn(const std::string &program, const std::string &argument, const std::string &folder, bool notice) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    if (notice) ::unsetenv("PELORA_NO_WEB_VIEW");
    const int out = ::open((root + "/programs.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (argument.empty())
      ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    else
      ::execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  return pid;
}

unsigned long pixel(Display *dpy, int x, int y) {
  XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return p;
}

// Milliseconds until the pixel at (X, Y) shows COLOUR, or -1.
double waitForPixel(Display *dpy, int x, int y, unsigned long colour, Clock::time_point since, int timeoutMs) {
  while (std::chrono::duration<double, std::milli>(Clock::now() - since).count() < timeoutMs) {
    if (pixel(dpy, x, y) == colour) return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    ::usleep(1000);
  }
  return -1;
}

long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

bool waitForText(const std::string &path, const std::string &text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (readFile(path).find(text) != std::string::npos) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

bool waitForRequest(const testing_support::HttpTestServer &server, size_t from, const std::string &request,
                    int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    const std::vector<std::string> seen = server.requests();
    if (std::find(seen.begin() + static_cast<long>(std::min(from, seen.size())), seen.end(), request) != seen.end())
      return true;
    ::usleep(50 * 1000);
  }
  return false;
}

} // namespace

int main() {
  char templ[] = "/tmp/pelora-gui-bench-XXXXXX";
  root = ::mkdtemp(templ);
  for (const char *d : {"home", "runtime", "cache", "config", "data", "srv"})
    fs::create_directories(root + "/" + d);
  ::chmod((root + "/runtime").c_str(), 0700);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("PELORA_GUIDE_QUIET", "1", 1);
  ::setenv("PELORA_NO_WEB_VIEW", "1", 1); // the notice page has its own benchmark
  std::string display;
  const pid_t xvfb = testing_support::startXvfb(display);
  if (xvfb < 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  Display *dpy = XOpenDisplay(display.c_str());

  // The game: the shipped skin and one patch whose download stays open.
  const std::string game = root + "/game";
  fs::create_directories(game + "/patcher");
  fs::copy(std::string(PELORA_SOURCE_DIR) + "/assets/skin_pelora", game + "/patcher/skin_pelora",
           fs::copy_options::recursive);
  testing_support::HttpTestServer server(root + "/srv");
  writeFile(root + "/srv/downloads/patchlist1.txt", "1 FLD big.rar\r\n");
  writeFile(root + "/srv/downloads/big.rar", std::string(4 << 20, 'r'));
  writeFile(root + "/srv/notice/index.php", "<html><body style=\"background:#12a44a\">notice</body></html>");
  server.setFault("/downloads/big.rar", testing_support::HttpFault::Stall, 1 << 20);
  ::setenv("PELORA_SERVER_URL", server.url().c_str(), 1);
  const std::string statusLog = root + "/status.log", timingLog = root + "/timing.log";
  ::setenv("PELORA_STATUS_LOG", statusLog.c_str(), 1);
  ::setenv("PELORA_TIMING_LOG", timingLog.c_str(), 1);

  GdkPixbuf *bg = gdk_pixbuf_new_from_file((game + "/patcher/skin_pelora/bg.bmp").c_str(), nullptr);
  const guchar *p = gdk_pixbuf_get_pixels(bg) + 5 * gdk_pixbuf_get_rowstride(bg) + 5 * gdk_pixbuf_get_n_channels(bg);
  const unsigned long corner = (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2];
  const int px = 262 + 5, py = 134 + 5;

  const std::string bin = PELORA_BIN_DIR;
  struct Program {
    std::string label, path, argument;
    bool launcher, downloads, notice;
    std::vector<double> ms, kb;
  } programs[] = {
      {"minimal GTK window", bin + "/bench_gui_minimal_window", "", false, false, false, {}, {}},
      {"minimal GTK window downloading with its status text",
       bin + "/bench_gui_minimal_download_window",
       server.url() + "/downloads/big.rar",
       false,
       true,
       false,
       {},
       {}},
      {"PeloraOnline", bin + "/PeloraOnline", "", true, true, false, {}, {}},
      {"PeloraOnline built without the web view",
       bin + "/bench_gui_launcher_without_web_view",
       "",
       true,
       true,
       false,
       {},
       {}},
      {"PeloraOnline showing its notice page", bin + "/PeloraOnline", "", true, true, true, {}, {}},
  };
  const int rounds = bench::runs();
  bool failed = false;
  for (int round = 0; round < rounds; ++round) {
    for (Program &program : programs) {
      fs::remove(statusLog);
      fs::remove(timingLog);
      fs::remove(game + "/patcher/big.rar");
      fs::remove(game + "/minimal-download.part");
      // Each start downloads from the first byte: the bytes a killed start
      // kept for resuming would be asked for past the point where the server
      // holds the answer, and no read would ever end.
      fs::remove_all(game + "/patcher/resume");
      const auto start = Clock::now();
      const size_t requestsBefore = server.requests().size();
      const pid_t pid = spawn(program.path, program.argument, game, program.notice);
      const double ms = waitForPixel(dpy, px, py, corner, start, 60000);
      double scene = 0;
      if (program.launcher) {
        const std::string timing = readFile(timingLog);
        const size_t at = timing.find("welcome-scene-ms=");
        if (at != std::string::npos) scene = std::atof(timing.c_str() + at + 17);
      }
      program.ms.push_back(ms >= 0 ? ms - scene : -1);
      if (!program.downloads) {
        ::usleep(500 * 1000);
        program.kb.push_back(static_cast<double>(residentKb(pid)));
      } else {
        // Resident memory while the download runs.
        if (program.notice) waitForRequest(server, requestsBefore, "GET /notice/index.php", 30000);
        if (waitForText(statusLog, "Status: Downloading big.rar...", 60000)) {
          ::usleep(500 * 1000);
          program.kb.push_back(static_cast<double>(residentKb(pid)));
        } else {
          program.kb.push_back(-1);
        }
      }
      std::printf("round %d, %s: first paint %.1f ms, resident %.0f KiB\n", round + 1, program.label.c_str(),
                  program.ms.back(), program.kb.back());
      std::fflush(stdout);
      failed = failed || program.ms.back() < 0 || program.kb.back() < 0;
      stop(pid);
      waitForPixel(dpy, px, py, 0, Clock::now(), 5000);
    }
  }
  std::printf("%d rounds; launchers: welcome scene left out; memory during the download\n", rounds);
  const Program &minimal = programs[0], &downloading = programs[1];
  const auto memoryRow = [&](const Program &program, const Program &reference, double maxRatio,
                             const std::string &goal) {
    bench::Row memory;
    memory.name = "resident memory: " + program.label + " vs " + reference.label;
    memory.memory = true;
    memory.maxRatio = maxRatio;
    memory.goal = goal;
    for (int r = 0; r < rounds; ++r) {
      memory.ours.push_back(program.kb[r] / 1024);
      memory.ref.push_back(reference.kb[r] / 1024);
    }
    memory.failed = failed;
    bench::printRow(memory);
  };
  for (std::size_t i = 2; i < std::size(programs); ++i) {
    const Program &program = programs[i];
    bench::Row paint;
    paint.name = "first paint: " + program.label + " vs " + minimal.label;
    paint.maxRatio = 1.5;
    for (int r = 0; r < rounds; ++r) {
      paint.ours.push_back(program.ms[r] / 1000);
      paint.ref.push_back(minimal.ms[r] / 1000);
    }
    paint.failed = failed;
    bench::printRow(paint);
    if (program.notice) {
      memoryRow(program, downloading, 0, "none (what the notice page adds)");
    } else {
      memoryRow(program, downloading, 1.3, "");
      // The figure before the downloading window was the reference.
      if (i == 2) memoryRow(program, minimal, 0, "none (against the bare window)");
    }
  }
  XCloseDisplay(dpy);
  testing_support::stopXvfb(xvfb);
  if (failed)
    std::printf("a round failed: its folder %s is kept (programs.out: what the programs printed)\n", root.c_str());
  else
    fs::remove_all(root);
  return failed ? 1 : 0;
}
