#pragma once
// The notice area: a child window of class "Notice" inside the main window.
// This build shows our own plain page there: a heading, the notice address
// and how to open it; a click on it opens the address in the system's
// browser. It never shows a blank area, a raw error or a crash, whatever the
// server does.
#include <windows.h>

#include <string>

// Registers the class "Notice"; false on failure.
bool registerNoticeClass(HINSTANCE instance);

// Creates the notice window at X, Y, W, H inside PARENT for the address
// ADDRESS (host and path, as noticeUrl holds it); not yet shown.
HWND createNoticeWindow(HWND parent, int x, int y, int w, int h, const std::string &address);

// The address the page names and opens: ADDRESS with "http://" in front when
// it has no scheme of its own.
std::string noticePageAddress(const std::string &address);
