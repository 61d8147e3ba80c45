// Time from creating a 500 x 500 launcher-sized window to its first paint,
// with a notice area pointed at a loopback server that answers slowly, and
// without one, alternating in the same run on a private Xvfb. The window must
// not wait for the page: the ratio of the medians should stay at most 1.2.
#include "app/gui/notice_window.h"
#include "page_server.h"
#include "xvfb_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  std::string why;
  if (!startPrivateDisplay(&why)) {
    std::fprintf(stderr, "no display: %s\n", why.c_str());
    return 1;
  }
  // The page takes a second to come: a window that waited for it would show.
  PageServer server("<html><body style=\"background:#12a44a\">notice</body></html>", 1000);
  const std::string address = server.address("/notice/index.php");
  // Warm up both paths once (fonts, theme, the web processes).
  firstPaintMs(nullptr);
  firstPaintMs(address.c_str());
  std::vector<double> without, with;
  for (int i = 0; i < rounds; ++i) {
    without.push_back(firstPaintMs(nullptr));
    with.push_back(firstPaintMs(address.c_str()));
  }
  const double a = median(without), b = median(with);
  std::printf("first paint without notice page: median %.2f ms (%d rounds)\n", a, rounds);
  std::printf("first paint with notice page:    median %.2f ms (page answers after 1000 ms)\n", b);
  std::printf("ratio with/without: %.3f (target at most 1.2)\n", b / a);
  return b / a <= 1.2 ? 0 : 2;
}
