// The yardstick for the launcher's start-up: a minimal GTK program that loads
// the same eleven skin bitmaps from patcher/skin_pelora and shows them in a
// 500 x 500 window without frame at the launcher's place. Runs until killed.
//
// Built with PELORA_MINIMAL_DOWNLOAD, it is the yardstick for the launcher's
// memory during a download: the same window also shows a three-line status
// text in a label (the default GUI font) and downloads
// $PELORA_SERVER_URL/downloads/big.rar with libcurl (the launcher's flavour)
// on a second thread into patcher/minimal-big.rar, showing the bytes received
// in the status text ten times a second.
#include <gtk/gtk.h>

#ifdef PELORA_MINIMAL_DOWNLOAD
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

#include <string>

namespace {

GdkPixbuf *background = nullptr;

gboolean draw(GtkWidget *, cairo_t *cr, gpointer) {
  gdk_cairo_set_source_pixbuf(cr, background, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

#ifdef PELORA_MINIMAL_DOWNLOAD
std::atomic<unsigned long long> received{0};
std::atomic<unsigned long long> announced{0};

size_t onBody(char *data, size_t size, size_t count, void *file) {
  received += size * count;
  return std::fwrite(data, size, count, static_cast<std::FILE *>(file)) * size;
}

void download() {
  const char *server = std::getenv("PELORA_SERVER_URL");
  if (!server) return;
  std::FILE *file = std::fopen("patcher/minimal-big.rar", "wb");
  if (!file) return;
  CURL *easy = curl_easy_init();
  const std::string url = std::string(server) + "/downloads/big.rar";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  std::fclose(file);
}

gboolean showProgress(gpointer label) {
  char text[256];
  std::snprintf(text, sizeof text, "Status: Downloading big.rar...\nInfo: %.2f KB downloaded \nProgress: -",
                received.load() / 1024.0);
  gtk_label_set_text(GTK_LABEL(label), text);
  return G_SOURCE_CONTINUE;
}
#endif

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
  GtkWidget *area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
#ifdef PELORA_MINIMAL_DOWNLOAD
  // The status text over the bitmap, where the launcher's skin puts it.
  GtkWidget *layout = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(layout), area);
  GtkWidget *label = gtk_label_new("Status: Connecting...\nInfo:-----\nProgress:-----");
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_widget_set_valign(label, GTK_ALIGN_END);
  gtk_widget_set_margin_start(label, 30);
  gtk_widget_set_margin_bottom(label, 60);
  gtk_overlay_add_overlay(GTK_OVERLAY(layout), label);
  gtk_container_add(GTK_CONTAINER(window), layout);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::thread(download).detach();
  g_timeout_add(100, showProgress, label);
#else
  gtk_container_add(GTK_CONTAINER(window), area);
#endif
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
