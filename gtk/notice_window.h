#pragma once
// The notice area: a child of the main window that hosts a web view showing
// the operator's notice page. The web view comes from the pelora-notice.so
// module in the program's own folder, loaded when the first view is made, so
// that the web engine's libraries are not loaded at process start.
#include "app/notice_failure_page.h"

#include <gtk/gtk.h>

#include <string>

// Creates the notice area inside PARENT at the given rectangle and points it
// at URL (an address without scheme, as the settings hold it). Returns the
// area, or nullptr when this system has no web view (or the module is not
// beside the program); the launcher then runs without a notice area and shows
// no message. The web view is made and the
// page asked for after the window's next paint, so the window never waits for
// them; a web view that cannot be made then (the module does not load, say)
// leaves the area hidden. A page that cannot be loaded (the server does not
// answer) is replaced by our own in COLOURS (the skin's).
GtkWidget *createNoticeWindow(GtkFixed *parent, int x, int y, int width, int height, const char *url,
                              const NoticeColours &colours = {});

// Puts a web view into AREA (a container made for it) at the area's size.
// 0 on success; -1 no area to host it; -2 the web view cannot be created;
// -3 the view cannot be placed in the area.
int embedBrowser(GtkWidget *area);

// Points the area's web view at ADDRESS (system code page, no scheme needed:
// "http://" is put in front of an address without one). 0 on success; -1 the
// area hosts no web view; -5 the hosted widget is no web view; -6 the address
// cannot be converted.
int showPage(GtkWidget *area, const char *address);

// Removes the area's web view. Called when the area is destroyed.
void unembedBrowser(GtkWidget *area);

// The web view hosted by AREA, or nullptr.
GtkWidget *noticeWebView(GtkWidget *area);

// The address showPage navigates to for ADDRESS: "http://" in front when it
// has no scheme of its own. Empty when it cannot be converted to UTF-8.
std::string noticeAddressToUri(const char *address);

// Set (to any value) in the environment, no web view can be created: the
// launcher then behaves as on a system without one.
constexpr const char *kNoWebViewVariable = "PELORA_NO_WEB_VIEW";
