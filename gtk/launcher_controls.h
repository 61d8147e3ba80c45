#pragma once
// The launcher window's widgets, published by start-up and the main window.
// Touched only on the GTK main thread; the patch run reaches them through the
// front end, which hops to that thread.
#include <gtk/gtk.h>

#include <array>

struct LauncherControls {
  GtkWidget *mainWindow = nullptr;
  GtkFixed *area = nullptr; // the client area: children are placed by pixel
  GtkWidget *statusControl = nullptr;
  GtkWidget *progressBar = nullptr;
  std::array<GtkWidget *, 5> buttons{}; // in the order of kLauncherButtons
  GtkWidget *notice = nullptr;
};

extern LauncherControls launcherControls;
