// The window's front end fed from another thread, as the patch run feeds it:
// one download's text gets its speed and time left; several at once show the
// run as a whole.
#include "gtk/gtk_front_end.h"
#include "gtk/launcher_controls.h"
#include "gtk/progress_bar.h"
#include "gtk/status_control.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace gui_testing;

namespace {

// Runs WORK on a thread of its own while the main loop turns, as the run does.
void fromTheRun(const std::function<void()> &work) {
  std::atomic<bool> done{false};
  std::thread run([&] {
    work();
    done = true;
  });
  runUntil([&] { return done.load(); }, 20000);
  run.join();
}

void step(GtkFrontEnd &front, const std::string &name, std::uint64_t done, std::uint64_t total, int read) {
  ProgressEvent e = downloadEvent(ProgressEvent::Phase::Step, name, done, total);
  char text[256];
  std::snprintf(text, sizeof text,
                "Status: Downloading %s...\r\nInfo: %.2f KB of %.2f KB downloaded \r\nProgress: %d%%", name.c_str(),
                done / 1024.0, total / 1024.0, read);
  e.text = text;
  front.showProgress(e);
}

TEST(GtkFrontEndTest, OneDownloadGetsItsSpeedAndSeveralShowTheRunAsAWhole) {
  std::string why;
  ASSERT_TRUE(startPrivateDisplay(&why)) << why;
  static GtkFrontEnd front; // made on the main thread, as start-up does
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  launcherControls.statusControl = createStatusControl("Status:-----\r\nInfo:-----\r\nProgress:-----");
  launcherControls.progressBar = createProgressBar();
  gtk_box_pack_start(GTK_BOX(box), launcherControls.statusControl, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), launcherControls.progressBar, FALSE, FALSE, 0);
  gtk_widget_show_all(window);

  const std::uint64_t kib = 1024;
  fromTheRun([&] {
    front.showProgress(downloadEvent(ProgressEvent::Phase::Begin, "a.rar", 0, 100 * kib));
    for (int i = 1; i <= 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      step(front, "a.rar", 10 * kib * i, 100 * kib, i);
    }
  });
  const std::string one = statusControlText(launcherControls.statusControl);
  EXPECT_EQ(one.rfind("Status: Downloading a.rar...\r\nInfo: 40.00 KB of 100.00 KB downloaded at ", 0), 0u) << one;
  EXPECT_NE(one.find(" KB/s\r\nProgress: 4%, 0:"), std::string::npos) << one;
  EXPECT_EQ(one.substr(one.size() - 5), " left") << one;

  fromTheRun([&] {
    front.showProgress(downloadEvent(ProgressEvent::Phase::Begin, "b.rar", 0, 100 * kib));
    // (The whole is shown at most ten times a second.)
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    step(front, "b.rar", 10 * kib, 100 * kib, 10);
    // The run's own bar calls for one patch give way to the whole's.
    front.setProgressPosition(77);
  });
  const std::string several = statusControlText(launcherControls.statusControl);
  EXPECT_EQ(several.rfind("Status: Downloading 2 patches at a time...\r\nInfo: 50.00 KB downloaded", 0), 0u) << several;
  EXPECT_NE(several.find("\r\nProgress: 0%, 0 of 2 patches done"), std::string::npos) << several;

  // One left: its own text again.
  fromTheRun([&] {
    ProgressEvent end = downloadEvent(ProgressEvent::Phase::End, "a.rar", 100 * kib, 100 * kib);
    end.text = "Status: Downloaded a.rar...\r\nInfo: 100.00 KB\r\nProgress:-----";
    front.showProgress(end);
    step(front, "b.rar", 20 * kib, 100 * kib, 20);
  });
  EXPECT_EQ(statusControlText(launcherControls.statusControl)
                .rfind("Status: Downloading b.rar...\r\nInfo: 20.00 KB of 100.00 KB downloaded", 0),
            0u);
  gtk_widget_destroy(window);
  launcherControls = LauncherControls{};
}

} // namespace
