// The notice area when the web view module beside the program cannot be
// loaded: this program is built into a folder of its own, once without the
// module and once with a file of the module's name that is no library. Either
// way the launcher runs as on a system without a web view: no notice area, no
// message, no request for the page, and the window keeps working.
#include "gtk/notice_web_view.h"
#include "gtk/notice_window.h"
#include "page_server.h"
#include "platform/file_ops.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace gui_testing;

namespace {

void expectNoNoticeAreaAndAWorkingWindow() {
  std::string why;
  ASSERT_TRUE(startPrivateDisplay(&why)) << why;
  ::unsetenv(kNoWebViewVariable);
  const bool broken = std::filesystem::exists(std::filesystem::path(platform::programFolder()) / kNoticeModuleName);
  EXPECT_EQ(broken, PELORA_MODULE_FILE_PRESENT != 0);
  // A module in the working folder is never looked at.
  std::filesystem::current_path(privateFolder());
  std::filesystem::copy_file(PELORA_NOTICE_MODULE, std::filesystem::path(privateFolder()) / kNoticeModuleName,
                             std::filesystem::copy_options::overwrite_existing);

  PageServer server("<html><body style=\"background:#12a44a\">notice</body></html>");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 500);
  GtkWidget *fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);
  int clicks = 0;
  GtkWidget *button = gtk_button_new_with_label("Start");
  gtk_fixed_put(GTK_FIXED(fixed), button, 400, 460);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton *, gpointer n) { ++*static_cast<int *>(n); }), &clicks);

  GtkWidget *area = createNoticeWindow(GTK_FIXED(fixed), 40, 60, 300, 200, server.address("/notice/index.php").c_str());
  // No module file: no area at all. A file that does not load: the area goes
  // once the window has painted and the view cannot be made.
  EXPECT_EQ(area != nullptr, broken);
  gtk_widget_show_all(window);
  runUntil([&] { return gtk_widget_get_mapped(window); }, 5000);
  pump(500);
  if (area) {
    EXPECT_TRUE(runUntil([&] { return !gtk_widget_get_visible(area); }, 5000));
    EXPECT_EQ(noticeWebView(area), nullptr);
  }
  gtk_button_clicked(GTK_BUTTON(button));
  pump(20);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(server.requests(), 0);

  // The pieces report that no web view can be made.
  GtkWidget *loose = gtk_event_box_new();
  g_object_ref_sink(loose);
  EXPECT_EQ(embedBrowser(loose), -2);
  EXPECT_EQ(showPage(loose, "127.0.0.1/notice/index.php"), -1);
  g_object_unref(loose);
  gtk_widget_destroy(window);
}

} // namespace

#if PELORA_MODULE_FILE_PRESENT
TEST(NoticeModuleTest, ModuleThatDoesNotLoadMeansNoNoticeAreaAndTheWindowWorks) {
  expectNoNoticeAreaAndAWorkingWindow();
}
#else
TEST(NoticeModuleTest, MissingModuleMeansNoNoticeAreaAndTheWindowWorks) { expectNoNoticeAreaAndAWorkingWindow(); }
#endif
