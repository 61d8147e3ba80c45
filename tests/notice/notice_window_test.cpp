// The notice area under a private Xvfb: a page from a loopback server shown in
// the area's rectangle, our own page for a server that does not answer, an
// empty rectangle, no web view at all, and the address rule.
#include "gtk/notice_window.h"
#include "page_server.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace gui_testing;

namespace {

// The page's colour: rgb(18, 164, 74).
const char *const kGreenPage =
    "<!DOCTYPE html><html><head><title>Notice</title></head>"
    "<body style=\"margin:0;background:#12a44a\"><p style=\"color:#12a44a\">news</p></body></html>";

// A test window of the launcher's size with a fixed layout, like the main
// window, and one more child beside the notice area that must keep working.
struct TestWindow {
  GtkWidget *window = nullptr;
  GtkFixed *fixed = nullptr;
  GtkWidget *button = nullptr;
  int clicks = 0;

  TestWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 500, 500);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    fixed = GTK_FIXED(gtk_fixed_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(fixed));
    button = gtk_button_new_with_label("Start");
    gtk_widget_set_size_request(button, 80, 30);
    gtk_fixed_put(fixed, button, 400, 460);
    g_signal_connect(button, "clicked",
                     G_CALLBACK(+[](GtkButton *, gpointer self) { ++static_cast<TestWindow *>(self)->clicks; }), this);
  }
  ~TestWindow() { gtk_widget_destroy(window); }
  void show() {
    gtk_widget_show_all(window);
    runUntil([&] { return gtk_widget_get_mapped(window); }, 5000);
    pump(100);
  }
  // The window still reacts: a click on its button arrives.
  bool stillWorks() {
    const int before = clicks;
    gtk_button_clicked(GTK_BUTTON(button));
    pump(20);
    return clicks == before + 1;
  }
};

struct LoadWatch {
  bool finished = false;
  bool failed = false;
  std::string failedUri;
  explicit LoadWatch(GtkWidget *view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent e, gpointer w) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<LoadWatch *>(w)->finished = true;
                     }),
                     this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent, gchar *uri, GError *, gpointer w) -> gboolean {
                       static_cast<LoadWatch *>(w)->failed = true;
                       static_cast<LoadWatch *>(w)->failedUri = uri;
                       return FALSE; // let the web view show its own error page
                     }),
                     this);
  }
};

// The text of the page the view shows now.
std::string pageText(GtkWidget *view) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
      +[](GObject *source, GAsyncResult *r, gpointer data) {
        auto *out = static_cast<Result *>(data);
        JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), r, nullptr);
        if (value) {
          gchar *s = jsc_value_to_string(value);
          out->text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        out->done = true;
      },
      &result);
  runUntil([&] { return result.done; }, 10000);
  return result.text;
}

// The area's web view, made once the window has painted.
GtkWidget *viewOf(GtkWidget *area) {
  runUntil([&] { return noticeWebView(area) != nullptr; }, 10000);
  return noticeWebView(area);
}

class NoticeWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(startPrivateDisplay(&why)) << why;
    ::unsetenv(kNoWebViewVariable);
  }
};

} // namespace

TEST(NoticeAddressTest, AddressWithoutSchemeGetsTheWebsDefault) {
  const struct {
    const char *address;
    const char *uri;
  } cases[] = {
      {"127.0.0.1/notice/index.php", "http://127.0.0.1/notice/index.php"},
      {"127.0.0.1:8080/notice/index.php", "http://127.0.0.1:8080/notice/index.php"}, // a port is no scheme
      {"news.example/notice/index.php", "http://news.example/notice/index.php"},
      {"http://127.0.0.1/notice/", "http://127.0.0.1/notice/"},
      {"https://127.0.0.1/notice/", "https://127.0.0.1/notice/"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(noticeAddressToUri(c.address), c.uri) << c.address;
  EXPECT_EQ(noticeAddressToUri(nullptr), "");
}

TEST_F(NoticeWindowTest, ShowsTheServersPageInsideTheNoticeRectangle) {
  PageServer server(kGreenPage);
  TestWindow w;
  GtkWidget *area = createNoticeWindow(w.fixed, 40, 60, 300, 200, server.address("/notice/index.php").c_str());
  ASSERT_NE(area, nullptr);
  // Nothing is asked of the web engine before the window has painted.
  EXPECT_EQ(noticeWebView(area), nullptr);
  w.show();
  GtkWidget *view = viewOf(area);
  ASSERT_TRUE(view && WEBKIT_IS_WEB_VIEW(view));
  LoadWatch load(view);
  ASSERT_TRUE(runUntil([&] { return load.finished || load.failed; }, 30000));
  ASSERT_FALSE(load.failed) << load.failedUri;
  EXPECT_EQ(std::string(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view))),
            "http://" + server.address("/notice/index.php"));
  EXPECT_TRUE(webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view))));

  // The page's colour fills the rectangle, and only the rectangle.
  double inside = 0;
  GdkPixbuf *picture = nullptr;
  runUntil(
      [&] {
        if (picture) g_object_unref(picture);
        picture = screenshot(0, 0, 500, 500);
        GdkPixbuf *rect = gdk_pixbuf_new_subpixbuf(picture, 45, 65, 290, 190);
        inside = shareOfColour(rect, {18, 164, 74}, 6);
        g_object_unref(rect);
        return inside > 0.95;
      },
      15000);
  const std::string saved = savePicture(picture, "notice-page");
  EXPECT_GT(inside, 0.95) << saved;
  GdkPixbuf *outside = gdk_pixbuf_new_subpixbuf(picture, 0, 280, 500, 150);
  EXPECT_LT(shareOfColour(outside, {18, 164, 74}, 6), 0.01) << saved;
  g_object_unref(outside);
  g_object_unref(picture);
  EXPECT_TRUE(w.stillWorks());
}

// A server that does not answer: our own page in the skin's colours, saying
// so and naming the address, in place of the web engine's message on white.
TEST_F(NoticeWindowTest, UnreachableServerShowsOurOwnPageInTheSkinsColours) {
  TestWindow w;
  const std::string address = "127.0.0.1:" + std::to_string(closedPort()) + "/notice/index.php";
  const NoticeColours colours = noticeColoursOver({40, 60, 90});
  GtkWidget *area = createNoticeWindow(w.fixed, 40, 60, 300, 200, address.c_str(), colours);
  ASSERT_NE(area, nullptr);
  w.show();
  GtkWidget *view = viewOf(area);
  ASSERT_NE(view, nullptr);
  std::string text;
  for (int attempt = 0; attempt < 120 && text.find("does not answer") == std::string::npos; ++attempt) {
    pump(250);
    text = pageText(view);
  }
  EXPECT_NE(text.find("The notice page cannot be shown: the server does not answer."), std::string::npos) << text;
  EXPECT_NE(text.find("http://" + address), std::string::npos) << text;
  // The skin's colour over most of the area, its text drawn on it.
  double share = 0;
  for (int attempt = 0; attempt < 40 && share < 0.8; ++attempt) {
    if (attempt > 0) pump(250);
    GdkPixbuf *picture = screenshot(40, 60, 300, 200);
    share = shareOfColour(picture, {40, 60, 90}, 4);
    savePicture(picture, "notice-failure-page");
    g_object_unref(picture);
  }
  EXPECT_GT(share, 0.8);
  EXPECT_LT(share, 0.999);
  EXPECT_TRUE(w.stillWorks());
}

TEST(NoticeFailurePageTest, AddressAndReasonAreTextNeverMarkup) {
  const std::string page = noticeFailurePage("http://a/<script>x</script>", "Could not connect: \"a\" & b", {});
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("http://a/&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("Could not connect: &quot;a&quot; &amp; b"), std::string::npos);
  EXPECT_EQ(noticeColoursOver({250, 250, 240}).text, (Rgb{20, 20, 20})); // dark text on a light skin
  EXPECT_EQ(noticeColoursOver({10, 10, 30}).text, (Rgb{235, 235, 235}));
  // A system that cannot show the page is not told that the server is down.
  const std::string noViewer = noticeFailurePage("http://a/", "", {}, NoticeFailure::NoViewer);
  EXPECT_NE(noViewer.find(noticeFailureText(NoticeFailure::NoViewer).message), std::string::npos);
  EXPECT_EQ(noViewer.find("does not answer"), std::string::npos);
}

TEST_F(NoticeWindowTest, EmptyRectangleMakesAViewOfNoSize) {
  PageServer server(kGreenPage);
  TestWindow w;
  GtkWidget *area = createNoticeWindow(w.fixed, 40, 60, 0, 0, server.address("/notice/index.php").c_str());
  ASSERT_NE(area, nullptr);
  w.show();
  GtkWidget *view = viewOf(area);
  ASSERT_NE(view, nullptr);
  pump(1500);
  GtkAllocation a;
  gtk_widget_get_allocation(view, &a);
  EXPECT_LE(a.width, 1);
  EXPECT_LE(a.height, 1);
  // Nothing of the page shows around the point where it would be.
  GdkPixbuf *picture = screenshot(30, 50, 100, 100);
  EXPECT_LT(shareOfColour(picture, {18, 164, 74}, 6), 0.01) << savePicture(picture, "notice-empty");
  g_object_unref(picture);
  EXPECT_TRUE(w.stillWorks());
}

TEST_F(NoticeWindowTest, WithoutAWebViewThereIsNoNoticeAreaAndTheWindowWorks) {
  ::setenv(kNoWebViewVariable, "1", 1);
  PageServer server(kGreenPage);
  TestWindow w;
  GList *before = gtk_container_get_children(GTK_CONTAINER(w.fixed));
  const guint childrenBefore = g_list_length(before);
  g_list_free(before);
  EXPECT_EQ(createNoticeWindow(w.fixed, 40, 60, 300, 200, server.address("/notice/index.php").c_str()), nullptr);
  GList *after = gtk_container_get_children(GTK_CONTAINER(w.fixed));
  EXPECT_EQ(g_list_length(after), childrenBefore);
  g_list_free(after);
  w.show();
  pump(500);
  EXPECT_TRUE(w.stillWorks());
  EXPECT_EQ(server.requests(), 0);

  // A web view that fails only when it is made, after the first paint,
  // leaves the area hidden.
  ::unsetenv(kNoWebViewVariable);
  TestWindow late;
  GtkWidget *area0 = createNoticeWindow(late.fixed, 40, 60, 300, 200, server.address("/notice/index.php").c_str());
  ASSERT_NE(area0, nullptr);
  ::setenv(kNoWebViewVariable, "1", 1);
  late.show();
  EXPECT_TRUE(runUntil([&] { return !gtk_widget_get_visible(area0); }, 5000));
  EXPECT_EQ(noticeWebView(area0), nullptr);
  EXPECT_TRUE(late.stillWorks());
  EXPECT_EQ(server.requests(), 0);

  // The pieces report it in their own words.
  GtkWidget *area = gtk_event_box_new();
  g_object_ref_sink(area);
  EXPECT_EQ(embedBrowser(area), -2);
  EXPECT_EQ(showPage(area, "127.0.0.1/notice/index.php"), -1);
  gtk_widget_destroy(area);
  g_object_unref(area);
  ::unsetenv(kNoWebViewVariable);
}

TEST_F(NoticeWindowTest, HostingResults) {
  EXPECT_EQ(embedBrowser(nullptr), -1);
  GtkWidget *label = gtk_label_new("not a container");
  g_object_ref_sink(label);
  EXPECT_EQ(embedBrowser(label), -1);
  g_object_unref(label);

  GtkWidget *area = gtk_event_box_new();
  g_object_ref_sink(area);
  ASSERT_EQ(embedBrowser(area), 0);
  EXPECT_NE(noticeWebView(area), nullptr);
  EXPECT_EQ(embedBrowser(area), -3);                          // a second view does not fit in the area
  EXPECT_EQ(showPage(area, "\xff\xfe/notice/index.php"), -6); // not text of this system
  EXPECT_EQ(showPage(area, ""), -6);
  EXPECT_EQ(showPage(area, "127.0.0.1/notice/index.php"), 0);
  unembedBrowser(area);
  EXPECT_EQ(noticeWebView(area), nullptr);
  EXPECT_EQ(showPage(area, "127.0.0.1/notice/index.php"), -1);
  gtk_widget_destroy(area);
  g_object_unref(area);
}

TEST_F(NoticeWindowTest, DownloadsAreRefused) {
  // A program offered by the page is neither shown nor saved, and a download
  // started any other way is cancelled.
  PageServer program("MZ-not-a-page", 0, "application/x-msdownload");
  TestWindow w;
  GtkWidget *area = createNoticeWindow(w.fixed, 0, 0, 200, 100, program.address("/patch.exe").c_str());
  ASSERT_NE(area, nullptr);
  struct Seen {
    int downloads = 0;
    int failures = 0;
  } seen;
  WebKitWebContext *context = webkit_web_context_get_default();
  const gulong handler =
      g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext *, WebKitDownload *d, gpointer s) {
                         ++static_cast<Seen *>(s)->downloads;
                         g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload *, GError *, gpointer s2) {
                                            ++static_cast<Seen *>(s2)->failures;
                                          }),
                                          s);
                       }),
                       &seen);
  w.show();
  GtkWidget *view = viewOf(area);
  ASSERT_NE(view, nullptr);
  LoadWatch load(view);
  runUntil([&] { return program.requests() > 0 && (load.failed || load.finished); }, 20000);
  pump(500);
  EXPECT_GE(program.requests(), 1);
  EXPECT_EQ(seen.downloads, 0);

  WebKitDownload *download =
      webkit_web_view_download_uri(WEBKIT_WEB_VIEW(view), ("http://" + program.address("/patch.exe")).c_str());
  runUntil([&] { return seen.failures > 0; }, 15000);
  EXPECT_EQ(seen.downloads, 1);
  EXPECT_EQ(seen.failures, 1);
  g_object_unref(download);
  g_signal_handler_disconnect(context, handler);
  EXPECT_TRUE(std::filesystem::is_empty(std::string(g_get_home_dir())));
}
