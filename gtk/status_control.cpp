#include "gtk/status_control.h"

#include "app/text_encoding.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The system's face and text colours for static controls.
constexpr double kFace[3] = {240 / 255.0, 240 / 255.0, 240 / 255.0};
constexpr double kBorder[3] = {0, 0, 0};

const char *const kTextKey = "pelora-status-text";

std::string withoutCarriageReturns(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

gboolean drawStatus(GtkWidget *widget, cairo_t *cr, gpointer) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, kFace[0], kFace[1], kFace[2]);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  const auto *text = static_cast<const std::string *>(g_object_get_data(G_OBJECT(widget), kTextKey));
  if (!text) return TRUE;
  // The widget's font is the desktop's default GUI font.
  PangoLayout *layout = gtk_widget_create_pango_layout(widget, systemTextToUtf8(withoutCarriageReturns(*text)).c_str());
  // Each of the three lines stays one line: a long name loses its middle, so
  // that the Info and Progress lines stay in the box.
  pango_layout_set_width(layout, w * PANGO_SCALE);
  pango_layout_set_height(layout, -1);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  return TRUE;
}

gboolean drawFrame(GtkWidget *widget, cairo_t *cr, gpointer) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, kBorder[0], kBorder[1], kBorder[2]);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  if (w > 2 && h > 2) {
    cairo_set_source_rgb(cr, kFace[0], kFace[1], kFace[2]);
    cairo_rectangle(cr, 1, 1, w - 2, h - 2);
    cairo_fill(cr);
  }
  return TRUE;
}

// Appends each shown text to the file named by PELORA_STATUS_LOG, a debugging
// aid for operators and tests (one text per record, ended by a form feed).
void logShownText(const std::string &text) {
  static const char *path = std::getenv("PELORA_STATUS_LOG");
  if (!path || !*path) return;
  if (FILE *f = std::fopen(path, "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\f', f);
    std::fclose(f);
  }
}

} // namespace

GtkWidget *createStatusControl(const char *text) {
  GtkWidget *w = gtk_drawing_area_new();
  g_object_set_data_full(G_OBJECT(w), kTextKey, new std::string(text),
                         [](gpointer p) { delete static_cast<std::string *>(p); });
  g_signal_connect(w, "draw", G_CALLBACK(drawStatus), nullptr);
  logShownText(text);
  return w;
}

void setStatusControlText(GtkWidget *status, const std::string &text) {
  auto *stored = static_cast<std::string *>(g_object_get_data(G_OBJECT(status), kTextKey));
  if (!stored) return;
  *stored = text;
  gtk_widget_queue_draw(status);
  logShownText(text);
}

std::string statusControlText(GtkWidget *status) {
  const auto *stored = static_cast<const std::string *>(g_object_get_data(G_OBJECT(status), kTextKey));
  return stored ? *stored : std::string();
}

GtkWidget *createFrameControl() {
  GtkWidget *w = gtk_drawing_area_new();
  g_signal_connect(w, "draw", G_CALLBACK(drawFrame), nullptr);
  return w;
}
