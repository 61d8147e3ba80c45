#include "gtk/progress_bar.h"

#include <algorithm>

namespace {

struct BarState {
  Rgb bar{0, 0, 128};            // the system's highlight colour
  Rgb background{212, 208, 200}; // and face colour
  int low = 0, high = 100, position = 0;
};

const char *const kStateKey = "pelora-progress";

BarState *stateOf(GtkWidget *w) { return static_cast<BarState *>(g_object_get_data(G_OBJECT(w), kStateKey)); }

void setSource(cairo_t *cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

gboolean drawBar(GtkWidget *widget, cairo_t *cr, gpointer) {
  const BarState *s = stateOf(widget);
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  setSource(cr, s->background);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  if (s->high > s->low) {
    const int pos = std::clamp(s->position, s->low, s->high);
    const long done = static_cast<long>(w) * (pos - s->low) / (s->high - s->low);
    if (done > 0) {
      setSource(cr, s->bar);
      cairo_rectangle(cr, 0, 0, static_cast<double>(done), h);
      cairo_fill(cr);
    }
  }
  return TRUE;
}

} // namespace

GtkWidget *createProgressBar() {
  GtkWidget *w = gtk_drawing_area_new();
  g_object_set_data_full(G_OBJECT(w), kStateKey, new BarState, [](gpointer p) { delete static_cast<BarState *>(p); });
  g_signal_connect(w, "draw", G_CALLBACK(drawBar), nullptr);
  return w;
}

void setProgressBarColours(GtkWidget *bar, Rgb barColour, Rgb background) {
  BarState *s = stateOf(bar);
  if (s->bar == barColour && s->background == background) return;
  s->bar = barColour;
  s->background = background;
  gtk_widget_queue_draw(bar);
}

void setProgressBarRange(GtkWidget *bar, int low, int high) {
  BarState *s = stateOf(bar);
  s->low = low;
  s->high = high;
  // A new range keeps the position inside it, as the system's bar does.
  s->position = std::clamp(s->position, std::min(low, high), std::max(low, high));
  gtk_widget_queue_draw(bar);
}

void setProgressBarPosition(GtkWidget *bar, int position) {
  BarState *s = stateOf(bar);
  if (s->position == position) return;
  s->position = position;
  gtk_widget_queue_draw(bar);
}
