#pragma once
// The system's web browser control hosted in a window: a minimal OLE
// in-place container written for it (client site, in-place site and frame,
// the document host's UI handler, and the control's events through a
// connection point). Every navigation the control asks for is checked with
// noticeNavigation (app/notice_address.h) and cancelled unless it may show in
// the area. Window's thread only: the thread that made the browser (an STA,
// OleInitialize) is the only one that touches it.
#include "app/notice_address.h"

#include <windows.h>

#include <string>

// What the hosted control tells its owner, on the window's thread, from
// inside the control's own calls: an owner that removes the browser does so
// later (a posted message), never from these calls.
class NoticeBrowserEvents {
public:
  virtual ~NoticeBrowserEvents() = default;
  // The area's page has loaded and has a document to show.
  virtual void pageLoaded() = 0;
  // The area's page could not be loaded: STATUS is the control's code (an
  // HTTP status, or an INET_E_ error). The control's own error page is
  // cancelled.
  virtual void pageFailed(const std::string &uri, long status) = 0;
  // A navigation the control asked for: DECISION is what was done (Show lets
  // it go on; the others were cancelled in the control).
  virtual void navigationAsked(const std::string &target, NoticeRequest request, NoticeNavigation decision) = 0;
};

class NoticeBrowser;

// Creates the browser control in WINDOW (its client area, which the control
// fills), for the page NOTICEURI, telling EVENTS what happens. nullptr when
// this system has no control or it cannot be activated; ERROR then says which
// step failed (-2 no control, -3 not activated).
NoticeBrowser *embedBrowser(HWND window, const std::string &noticeUri, NoticeBrowserEvents *events, int *error);

// Points the browser at its page. False when the control takes no address.
bool showPage(NoticeBrowser *browser);

// Whether the browser is still loading something (a page on its way).
bool browserBusy(NoticeBrowser *browser);

// Closes the browser and lets it go; EVENTS hears nothing more. Null is fine.
void unembedBrowser(NoticeBrowser *browser);

// The status code of a failed load in words, for the area's own page
// ("" when there are none to add).
std::string noticeLoadFailureReason(long status);

// Whether STATUS says the control could not make a document for a page that
// arrived: this system has no HTML engine for it.
bool noticeStatusIsNoViewer(long status);
