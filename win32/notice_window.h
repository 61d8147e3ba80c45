#pragma once
// The notice area: a child window of class "Notice" inside the main window.
// It hosts the system's web browser control (win32/notice_browser.h) showing
// the operator's notice page. Until the page has loaded the area shows our
// own page in the skin's colours ("Loading the notice page...", the address),
// and it keeps showing our own page (what happened, the address; a click
// opens it in the player's browser) when there is no control, the page cannot
// be loaded, or no page has come within kNoticeLoadBoundMs: never a blank
// area, a raw error or a crash.
#include "app/notice_failure_page.h"

#include <windows.h>

#include <string>

// How long the area waits for the page before it shows our own page: a
// control without an HTML engine may never say that it has none.
constexpr UINT kNoticeLoadBoundMs = 4000;

// Set (to any value) in the environment, no browser control is made: the
// area shows our own page, as on a system without one.
constexpr const char *kNoWebViewVariable = "PELORA_NO_WEB_VIEW";

// Registers the class "Notice"; false on failure.
bool registerNoticeClass(HINSTANCE instance);

// Creates the notice window at X, Y, W, H inside PARENT for the address
// ADDRESS (host and path, as noticeUrl holds it; noticePageUri gives the
// address opened), our own page drawn in COLOURS; not yet shown.
HWND createNoticeWindow(HWND parent, int x, int y, int w, int h, const std::string &address,
                        const NoticeColours &colours = {});

// The mean colour of BITMAP over the rectangle X, Y, W, H (cut to the
// bitmap): the skin behind the notice area. NoticeColours' background when
// nothing of the bitmap is there.
Rgb skinColourUnder(HBITMAP bitmap, int x, int y, int w, int h);
