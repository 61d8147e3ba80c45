// Time from creating a 500 x 500 launcher-sized window to its first paint,
// with a notice area pointed at a loopback server that answers slowly, and
// without one, alternating in the same run on a private Xvfb. The window must
// not wait for the page: the median of the run ratios (with / without) should
// stay at most 1.2, cold (a fresh process per window) and warm. Prints one
// BENCH-ROW for each.
#include "bench/common/bench_row.h"
#include "gtk/notice_window.h"
#include "page_server.h"
#include "xvfb_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace gui_testing;
using Clock = std::chrono::steady_clock;

namespace {

// Builds the window (a fixed layout with a few controls, as the launcher
// has), shows it and returns the milliseconds until its first draw.
double firstPaintMs(const char *noticeAddress) {
  const auto start = Clock::now();
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 500);
  GtkWidget *fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);
  for (int i = 0; i < 5; ++i) {
    GtkWidget *button = gtk_button_new_with_label("button");
    gtk_widget_set_size_request(button, 80, 30);
    gtk_fixed_put(GTK_FIXED(fixed), button, 10 + 95 * i, 460);
  }
  GtkWidget *bar = gtk_progress_bar_new();
  gtk_widget_set_size_request(bar, 480, 12);
  gtk_fixed_put(GTK_FIXED(fixed), bar, 10, 440);
  GtkWidget *status = gtk_label_new("Status: -----\nInfo:-----\nProgress:-----");
  gtk_fixed_put(GTK_FIXED(fixed), status, 10, 380);
  bool painted = false;
  Clock::time_point paintedAt;
  struct Mark {
    bool *painted;
    Clock::time_point *at;
  } mark{&painted, &paintedAt};
  g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget *, cairo_t *, gpointer m) -> gboolean {
                           auto *k = static_cast<Mark *>(m);
                           if (!*k->painted) *k->at = Clock::now();
                           *k->painted = true;
                           return FALSE;
                         }),
                         &mark);
  gtk_widget_show_all(window);
  if (noticeAddress) createNoticeWindow(GTK_FIXED(fixed), 20, 20, 460, 340, noticeAddress);
  runUntil([&] { return painted; }, 20000);
  const double ms = std::chrono::duration<double, std::milli>(paintedAt - start).count();
  pump(50);
  gtk_widget_destroy(window);
  pump(50);
  return ms;
}

// One cold first paint in a fresh process, as the launcher has it: the web
// view's first creation also loads the web view module and the web engine,
// and starts the engine's processes, all after the first paint.
int measureOnce(bool withNotice) {
  std::string why;
  if (!startPrivateDisplay(&why)) return 1;
  PageServer server("<html><body style=\"background:#12a44a\">notice</body></html>", 1000);
  const std::string address = server.address("/notice/index.php");
  std::printf("%.3f\n", firstPaintMs(withNotice ? address.c_str() : nullptr));
  return 0;
}

double runChild(const char *self, bool withNotice) {
  const std::string command =
      std::string("'") + self + "' --once " + (withNotice ? "with" : "without") + " 2>/dev/null";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  double ms = -1;
  if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
  ::pclose(pipe);
  return ms;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--once") return measureOnce(std::string(argv[2]) == "with");
  const int rounds = argc > 1 ? std::max(bench::kMinRuns, std::atoi(argv[1])) : bench::runs(15);

  // Cold: each window in a fresh process with its own display.
  bench::Row cold;
  cold.name = "notice page, cold first paint: with vs without";
  cold.maxRatio = 1.2;
  for (int i = 0; i < rounds; ++i) {
    cold.ours.push_back(runChild(argv[0], true) / 1000);
    cold.ref.push_back(runChild(argv[0], false) / 1000);
    cold.failed = cold.failed || cold.ours.back() < 0 || cold.ref.back() < 0;
  }
  bench::printRow(cold);

  std::string why;
  if (!startPrivateDisplay(&why)) {
    std::fprintf(stderr, "no display: %s\n", why.c_str());
    return 1;
  }
  // Warm: the same process again and again. The page takes a second to come:
  // a window that waited for it would show.
  PageServer server("<html><body style=\"background:#12a44a\">notice</body></html>", 1000);
  const std::string address = server.address("/notice/index.php");
  firstPaintMs(nullptr);
  firstPaintMs(address.c_str());
  bench::Row warm;
  warm.name = "notice page, warm first paint: with vs without (page answers after 1 s)";
  warm.maxRatio = 1.2;
  for (int i = 0; i < rounds; ++i) {
    warm.ours.push_back(firstPaintMs(address.c_str()) / 1000);
    warm.ref.push_back(firstPaintMs(nullptr) / 1000);
  }
  bench::printRow(warm);
  return cold.failed ? 1 : 0;
}
