#pragma once
// The notice area: a child of the main window that hosts a web view showing
// the operator's notice page.
#include <gtk/gtk.h>

// Creates the notice area inside PARENT at the given rectangle and points it
// at URL (an address without scheme, as the settings hold it). Returns the
// area, or nullptr when no web view could be made; the launcher then runs
// without a notice area and shows no message.
GtkWidget* createNoticeWindow(GtkFixed* parent, int x, int y, int width, int height, const char* url);
