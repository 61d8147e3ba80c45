#pragma once
// The notice area's own page for a notice page that cannot be loaded (the
// server does not answer): the skin's colours, what happened, and the
// address, instead of the web engine's raw message on white.
#include "app/front_end.h"

#include <string>

struct NoticeColours {
  Rgb background{32, 32, 40}; // the skin behind the notice area
  Rgb text{235, 235, 235};    // readable on it
  Rgb accent{250, 152, 9};    // the progress bar's colour
};

// Colours for a page over a skin whose notice area is mostly BACKGROUND.
NoticeColours noticeColoursOver(Rgb background);

// Why the notice area shows its own page.
enum class NoticeFailure {
  NoAnswer, // the server did not answer with the page
  NoViewer, // this system cannot show web pages in the area
};

// The page's words: a heading and what happened.
struct NoticeFailureText {
  std::string heading;
  std::string message;
};
NoticeFailureText noticeFailureText(NoticeFailure failure);

// The page, as HTML (UTF-8): ADDRESS is the notice address tried and REASON
// the web engine's own words, both shown as text, never as markup.
std::string noticeFailurePage(const std::string &address, const std::string &reason, const NoticeColours &colours,
                              NoticeFailure failure = NoticeFailure::NoAnswer);
