#pragma once
// The status text and the frame around it. The status control is a "STATIC"
// (ID 4005) whose text is set with WM_SETTEXT from either thread; it draws its
// three lines itself, each kept to one line: a long patch name loses its
// middle, so that the Info and Progress lines stay in the skin's box.
#include <windows.h>

#include <string>

HWND createStatusControl(HWND parent, const char *text, int x, int y, int w, int h);
HWND createFrameControl(HWND parent, int x, int y, int w, int h);

// Draws the status control for the main window's WM_DRAWITEM.
void drawStatusControl(const DRAWITEMSTRUCT &item);

// TEXT cut in its middle with "..." until FITS says it fits (FITS is
// monotonic in the length); TEXT itself when it fits.
std::wstring ellipsizeMiddle(const std::wstring &text, bool (*fits)(const std::wstring &, void *), void *context);
