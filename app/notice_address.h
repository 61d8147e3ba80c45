#pragma once
// The notice area's addresses: the address it opens for the built-in notice
// address, and where each later navigation of the area may go. The notice
// page is the operator's, but whatever it links to is untrusted: only the
// notice site itself shows in the area; other web sites open in the player's
// own browser; anything that is not a web address (file:, javascript:, a
// program's protocol) goes nowhere.
#include <string>

// The address the notice area opens for ADDRESS (as noticeUrl holds it):
// "http://" in front when it has no scheme of its own ("name://").
std::string noticePageUri(const std::string &address);

// What asks to go to an address.
enum class NoticeRequest {
  Page,      // the area's page itself: a link, a form, a redirect, a script
  Frame,     // a frame inside the page
  NewWindow, // a link or script asking for a new window
};

enum class NoticeNavigation {
  Show,          // the area goes there
  OpenInBrowser, // cancelled in the area; the address opens in the player's browser
  Refuse,        // cancelled, and opened nowhere
};

// Where a navigation of the area to TARGET may go, the area's page being
// NOTICEURI (noticePageUri's result). Only well-formed http and https
// addresses go anywhere (no user name before the host, no spaces, control
// characters or backslashes); "about:blank" may show in the area or a frame.
// The page goes to addresses of its own site (scheme, host and port), frames
// to any web address, and the rest opens in the player's browser.
NoticeNavigation noticeNavigation(const std::string &noticeUri, const std::string &target, NoticeRequest request);
