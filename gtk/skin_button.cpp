#include "gtk/skin_button.h"

#include "app/report.h"
#include "app/skin_layout.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <cerrno>
#include <cstdio>

std::array<SkinButton, 5> skinButtons;
GdkPixbuf *backgroundBitmap = nullptr;

namespace {

void (*clickHandler)(int) = nullptr;

size_t indexOf(GtkWidget *w) { return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(w), "pelora-button")); }

gboolean drawButton(GtkWidget *widget, cairo_t *cr, gpointer) {
  const SkinButton &b = skinButtons[indexOf(widget)];
  drawSkinBitmap(cr, widget, b.hovered && b.hover ? b.hover : b.normal);
  // A button reached with the keyboard shows a dotted ring inside its edge.
  if (gtk_widget_has_visible_focus(widget)) {
    const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    if (w > 4 && h > 4) {
      // Every other pixel of the ring, whole pixels so that it stays crisp.
      cairo_save(cr);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_set_operator(cr, CAIRO_OPERATOR_DIFFERENCE);
      for (int px = 1; px < w - 1; px += 2) {
        cairo_rectangle(cr, px, 1, 1, 1);
        cairo_rectangle(cr, px, h - 2, 1, 1);
      }
      for (int py = 3; py < h - 2; py += 2) {
        cairo_rectangle(cr, 1, py, 1, 1);
        cairo_rectangle(cr, w - 2, py, 1, 1);
      }
      cairo_fill(cr);
      cairo_restore(cr);
    }
  }
  return TRUE;
}

gboolean onMotion(GtkWidget *widget, GdkEventMotion *, gpointer) {
  SkinButton &b = skinButtons[indexOf(widget)];
  if (!b.hovered) {
    b.hovered = true;
    gtk_widget_queue_draw(widget);
  }
  return TRUE;
}

gboolean onLeave(GtkWidget *widget, GdkEventCrossing *, gpointer) {
  SkinButton &b = skinButtons[indexOf(widget)];
  if (b.hovered) {
    b.hovered = false;
    gtk_widget_queue_draw(widget);
  }
  return TRUE;
}

gboolean onPress(GtkWidget *widget, GdkEventButton *event, gpointer) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return TRUE;
  skinButtons[indexOf(widget)].pressed = true;
  gtk_widget_grab_focus(widget);
  return TRUE;
}

void click(GtkWidget *widget) {
  if (clickHandler) clickHandler(kLauncherButtons[indexOf(widget)].id);
}

gboolean onRelease(GtkWidget *widget, GdkEventButton *event, gpointer) {
  if (event->button != 1) return TRUE;
  SkinButton &b = skinButtons[indexOf(widget)];
  const bool wasPressed = b.pressed;
  b.pressed = false;
  // A click is a press and a release over the same button.
  const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  if (wasPressed && event->x >= 0 && event->y >= 0 && event->x < w && event->y < h) click(widget);
  return TRUE;
}

gboolean onKeyRelease(GtkWidget *widget, GdkEventKey *event, gpointer) {
  // A focused button is clicked with the space bar or Enter, as the system's buttons are.
  if (event->keyval == GDK_KEY_space || event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
    click(widget);
    return TRUE;
  }
  return FALSE;
}

} // namespace

GdkPixbuf *loadSkinBitmap(const std::string &windowsPath) {
  const std::string path = platform::nativePath(windowsPath);
  // Open it first for the system's own reason when it is missing or unreadable.
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  std::fclose(f);
  GError *error = nullptr;
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    g_clear_error(&error);
    platform::setLastSystemError(EINVAL); // there, but no bitmap
    return nullptr;
  }
  platform::setLastSystemError(0);
  return pixbuf;
}

void loadButtonBitmaps(const std::string &skinPath) {
  const auto files = buttonBitmapFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    const auto path = buttonBitmapPath(skinPath, files[i]);
    if (!path) {
      platform::setLastSystemError(ENAMETOOLONG);
      reportError(1, "%s", skinPathTooLongMessage(skinPath).c_str());
      return;
    }
    GdkPixbuf *bitmap = loadSkinBitmap(*path);
    if (!bitmap) {
      reportError(1, "%s", bitmapLoadFailureMessage(files[i]).c_str());
      return;
    }
    SkinButton &b = skinButtons[i / 2];
    (i % 2 == 0 ? b.normal : b.hover) = bitmap;
  }
}

GtkWidget *createSkinButton(size_t index, void (*onClick)(int id)) {
  clickHandler = onClick;
  GtkWidget *w = gtk_drawing_area_new();
  g_object_set_data(G_OBJECT(w), "pelora-button", GSIZE_TO_POINTER(index));
  gtk_widget_set_can_focus(w, TRUE);
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                               GDK_LEAVE_NOTIFY_MASK | GDK_KEY_RELEASE_MASK);
  g_signal_connect(w, "draw", G_CALLBACK(drawButton), nullptr);
  g_signal_connect(w, "motion-notify-event", G_CALLBACK(onMotion), nullptr);
  g_signal_connect(w, "leave-notify-event", G_CALLBACK(onLeave), nullptr);
  g_signal_connect(w, "button-press-event", G_CALLBACK(onPress), nullptr);
  g_signal_connect(w, "button-release-event", G_CALLBACK(onRelease), nullptr);
  g_signal_connect(w, "key-release-event", G_CALLBACK(onKeyRelease), nullptr);
  return w;
}

void drawSkinBitmap(cairo_t *cr, GtkWidget *button, GdkPixbuf *bitmap) {
  if (!bitmap) return;
  const int bw = gdk_pixbuf_get_width(bitmap), bh = gdk_pixbuf_get_height(bitmap);
  const int w = gtk_widget_get_allocated_width(button), h = gtk_widget_get_allocated_height(button);
  if (bw <= 0 || bh <= 0 || w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_scale(cr, static_cast<double>(w) / bw, static_cast<double>(h) / bh);
  gdk_cairo_set_source_pixbuf(cr, bitmap, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, 0, 0, bw, bh);
  cairo_fill(cr);
  cairo_restore(cr);
}

void freeSkinBitmaps() {
  // Background first, then each button's normal and hover image.
  g_clear_object(&backgroundBitmap);
  for (SkinButton &b : skinButtons) {
    g_clear_object(&b.normal);
    g_clear_object(&b.hover);
  }
}
