#pragma once
// The launcher's main window: a 500 x 500 window without frame, the skin's
// background, the frame and status text, dragging by the background, the five
// button commands, and the quit that stops the patch run.
#include "app/skin_layout.h"
#include "app/variant.h"

#include <gtk/gtk.h>

class GtkFrontEnd;

// Creates and shows the main window at POSITION with TITLE, its frame and
// status text, and arms the start of the patch run one second later.
GtkWidget *createMainWindow(const char *title, WindowPosition position, Variant variant, GtkFrontEnd *front);

// Carries out the command of the button with ID (4001 minimize, 4002 close,
// 4006 start game, 4007 register, 4008 cancel); other IDs do nothing.
void mainWindowCommand(int id);

// Quits, asking first while the patch run is in progress. After OK the status
// shows "Status: Canceled" and the run is stopped.
void quitWithConfirmation();

// Ends the window: stops the run, frees the bitmaps, leaves the main loop.
void destroyMainWindow();
