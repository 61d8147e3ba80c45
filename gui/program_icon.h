#pragma once
// The program's own 32 x 32 icon, drawn at start.
#include <gdk-pixbuf/gdk-pixbuf.h>

GdkPixbuf *createProgramIcon();
