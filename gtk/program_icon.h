#pragma once
// The program's own icon: the window's 32 x 32 icon, drawn at start, and the
// same drawing at the sizes of the installed icon theme.
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

GdkPixbuf *createProgramIcon();

// Draws the icon into CR over a square of PIXELS pixels at the origin.
void drawProgramIcon(cairo_t *cr, int pixels);
