#pragma once
// A private X display for one GUI test process: its own Xvfb, HOME and XDG
// folders, so that GUI tests can run in parallel. Call before GTK starts.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <string>

namespace gui_testing {

// Starts Xvfb (once per process) and points DISPLAY, HOME and the XDG folders
// at it and at a fresh folder. Then initialises GTK. False with a reason in
// ERROR when that fails. The display and the folder go at process exit.
bool startPrivateDisplay(std::string *error);

// The folder made for this process (HOME lies below it).
const std::string &privateFolder();

// Runs the GTK main context until DONE() holds or TIMEOUTMS passed; the
// result of DONE() at the end.
bool runUntil(const std::function<bool()> &done, int timeoutMs);

// Runs the GTK main context for MS milliseconds.
void pump(int ms);

// A picture of the screen region, as X shows it; nullptr on failure.
GdkPixbuf *screenshot(int x, int y, int width, int height);

struct Pixel {
  int r, g, b;
};
Pixel pixelAt(GdkPixbuf *picture, int x, int y);
// The share (0 to 1) of the picture's pixels within TOLERANCE of COLOUR.
double shareOfColour(GdkPixbuf *picture, Pixel colour, int tolerance);
// Saves PICTURE as a PNG in the private folder under NAME, for a look after a
// failure; returns the path.
std::string savePicture(GdkPixbuf *picture, const std::string &name);

} // namespace gui_testing
