/*
 * Draws the icon as vector shapes, so that one routine serves different sizes; the window's icon
 * is the same drawing rendered into a temporary surface and copied into a pixbuf, which the caller
 * must unref.
 */
#include "gtk/program_icon.h"

#include <cairo.h>
#include <cmath>
#include <gdk/gdk.h>

void drawProgramIcon(cairo_t *cr, int pixels) {
  // Drawn on a 32 x 32 grid, scaled to PIXELS.
  cairo_save(cr);
  cairo_scale(cr, pixels / 32.0, pixels / 32.0);
  // A dark rounded tile with an amber gem: the launcher's colours.
  constexpr int size = 32;
  const double r = 6;
  cairo_new_sub_path(cr);
  // Cairo joins each quarter circle to the one before with a straight line, which makes the tile's
  // sides.
  cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.09, 0.10, 0.14);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.98, 0.60, 0.04);
  // In grid units, centred on the path: along the sides only the inner 0.75 lies within the
  // square.
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  // The gem: a diamond with a lighter upper facet.
  cairo_move_to(cr, 16, 5);
  cairo_line_to(cr, 26, 15);
  cairo_line_to(cr, 16, 27);
  cairo_line_to(cr, 6, 15);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.98, 0.60, 0.04);
  cairo_fill(cr);
  // Painted over the diamond, sharing its upper three corners.
  cairo_move_to(cr, 16, 5);
  cairo_line_to(cr, 26, 15);
  cairo_line_to(cr, 6, 15);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1.0, 0.80, 0.35);
  cairo_fill(cr);
  cairo_restore(cr);
}

GdkPixbuf *createProgramIcon() {
  constexpr int size = 32;
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t *cr = cairo_create(surface);
  drawProgramIcon(cr, size);
  cairo_destroy(cr);
  GdkPixbuf *icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return icon;
}
