// The yardstick for the launcher's start-up: a minimal GTK program that loads
// the same eleven skin bitmaps from patcher/skin_pelora and shows them in a
// 500 x 500 window without frame at the launcher's place. Runs until killed.
#include <gtk/gtk.h>

#include <string>

namespace {

GdkPixbuf *background = nullptr;

gboolean draw(GtkWidget *, cairo_t *cr, gpointer) {
  gdk_cairo_set_source_pixbuf(cr, background, 0, 0);
  cairo_paint(cr);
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
  GtkWidget *area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
