// The yardsticks for the launcher: a minimal GTK program that loads the same
// eleven skin bitmaps from patcher/skin_pelora and shows them in a 500 x 500
// window without frame at the launcher's place. Runs until killed.
//
// Built a second time with PELORA_MINIMAL_DOWNLOAD (the downloading window):
// it also downloads the file at the URL given as its argument with libcurl
// (the launcher's flavour) on a thread of its own into
// minimal-download.part, and draws the launcher's status text for it in the
// launcher's text box (a pango layout of the widget's default font), logged
// to PELORA_STATUS_LOG as the launcher logs its own.
#include <gtk/gtk.h>

#include <string>

#if PELORA_MINIMAL_DOWNLOAD
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace {

GdkPixbuf *background = nullptr;

#if PELORA_MINIMAL_DOWNLOAD
// The skin's text box (tessarin.style's [text]).
constexpr int kTextX = 26, kTextY = 319, kTextWidth = 448, kTextHeight = 54;

GtkWidget *area = nullptr;
std::string statusText = "Status: Connecting...";
std::atomic<long long> received{0}, total{0};
std::atomic<bool> updatePending{false};

void logStatusText() {
  static const char *path = std::getenv("PELORA_STATUS_LOG");
  if (!path || !*path) return;
  if (FILE *f = std::fopen(path, "ab")) {
    std::fwrite(statusText.data(), 1, statusText.size(), f);
    std::fputc('\f', f);
    std::fclose(f);
  }
}

// On the main thread: the text for the bytes received so far.
gboolean updateStatus(gpointer name) {
  updatePending = false;
  const double got = static_cast<double>(received) / 1024, all = static_cast<double>(total) / 1024;
  char text[512];
  std::snprintf(text, sizeof text, "Status: Downloading %s...\nInfo: %.2f KB of %.2f KB downloaded \nProgress: %d%%",
                static_cast<const char *>(name), got, all, all > 0 ? static_cast<int>(got * 100 / all) : 0);
  statusText = text;
  logStatusText();
  gtk_widget_queue_draw(area);
  return G_SOURCE_REMOVE;
}

struct Download {
  std::string url, name;
  FILE *file = nullptr;
};

size_t onBody(char *data, size_t size, size_t count, void *user) {
  auto *download = static_cast<Download *>(user);
  const size_t n = std::fwrite(data, size, count, download->file);
  received += static_cast<long long>(n * size);
  if (!updatePending.exchange(true)) g_idle_add(updateStatus, const_cast<char *>(download->name.c_str()));
  return n * size;
}

int onProgress(void *, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  if (dltotal > 0) total = dltotal;
  return 0;
}

void download(Download *d) {
  d->file = std::fopen("minimal-download.part", "wb");
  if (!d->file) return;
  CURL *e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, d->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, d);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  std::fclose(d->file);
}
#endif

gboolean draw(GtkWidget *widget, cairo_t *cr, gpointer) {
  gdk_cairo_set_source_pixbuf(cr, background, 0, 0);
  cairo_paint(cr);
#if PELORA_MINIMAL_DOWNLOAD
  cairo_set_source_rgb(cr, 240 / 255.0, 240 / 255.0, 240 / 255.0);
  cairo_rectangle(cr, kTextX, kTextY, kTextWidth, kTextHeight);
  cairo_fill(cr);
  PangoLayout *layout = gtk_widget_create_pango_layout(widget, statusText.c_str());
  pango_layout_set_width(layout, kTextWidth * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, kTextX, kTextY);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
#else
  (void)widget;
#endif
  return TRUE;
}

} // namespace

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  const char *names[] = {"bg",          "minimize",        "minimize_hover", "close",          "close_hover",
                         "startgame",   "startgame_hover", "register",       "register_hover", "cancel",
                         "cancel_hover"};
  GdkPixbuf *bitmaps[11];
  for (int i = 0; i < 11; ++i) {
    const std::string path = std::string("patcher/skin_pelora/") + names[i] + ".bmp";
    bitmaps[i] = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!bitmaps[i]) return 2;
  }
  background = bitmaps[0];
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(window, 500, 500);
  GdkRectangle screen{0, 0, 500, 500};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  gtk_window_move(GTK_WINDOW(window), (screen.width - 500) / 2, (screen.height - 500) / 2);
  GtkWidget *canvas = gtk_drawing_area_new();
  g_signal_connect(canvas, "draw", G_CALLBACK(draw), nullptr);
  gtk_container_add(GTK_CONTAINER(window), canvas);
  gtk_widget_show_all(window);
#if PELORA_MINIMAL_DOWNLOAD
  if (argc < 2) return 2;
  area = canvas;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Download d;
  d.url = argv[1];
  d.name = d.url.substr(d.url.rfind('/') + 1);
  std::thread(download, &d).detach();
#endif
  gtk_main();
  return 0;
}
