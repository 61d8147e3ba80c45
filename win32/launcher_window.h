#pragma once
// The launcher's main window, class "Tessarin": a 500 x 500 pop-up without
// caption or border, the skin's background, the frame and status text,
// dragging by the background, the five button commands, the keyboard (Tab
// between the buttons, Space to press, Escape as Close), and the quit that
// stops the patch run.
#include "app/skin_layout.h"
#include "app/variant.h"

#include <windows.h>

class Win32FrontEnd;

// Registers the class "Tessarin"; false on failure.
bool registerMainWindowClass(HINSTANCE instance);

// Creates the main window at POSITION with TITLE; its creation makes the
// frame and the status text and arms the start of the patch run one second
// later.
HWND createMainWindow(HINSTANCE instance, const char *title, WindowPosition position, Variant variant,
                      Win32FrontEnd *front);

// Carries out the command of the button with ID (4001 minimize, 4002 close,
// 4006 start game, 4007 register, 4008 cancel); other IDs do nothing.
void mainWindowCommand(int id);

// Quits, asking first while the patch run is in progress. After OK the status
// shows "Status: Canceled" and the run is stopped.
void quitWithConfirmation();

// Ends the window: stops the run (waiting at most 0.7 s for it), frees the
// bitmaps and posts the quit message.
void destroyMainWindow();

// The message loop, with the keyboard's dialog navigation on the main window;
// returns the quit message's value.
int runMessageLoop();
