/*
 * Builds a self-contained HTML page saying why a notice page cannot be shown. noticeFailurePage
 * takes its wording from noticeFailureText and adds the address and, if given, a reason. Texts
 * pass through escaped and colours through css on their way into the markup.
 */
#include "app/notice_failure_page.h"

#include <cstdio>

namespace {

// Rgb{20, 20, 20} gives "#141414".
std::string css(Rgb c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// A single pass over the input keeps the & of an inserted entity from being escaped again. Other
// bytes pass unchanged, so UTF-8 stays whole.
std::string escaped(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace

NoticeColours noticeColoursOver(Rgb background) {
  NoticeColours colours;
  colours.background = background;
  // Relative luminance, roughly: light skins get dark text.
  const int luminance = (background.r * 299 + background.g * 587 + background.b * 114) / 1000;
  // The weights add up to 1000, keeping the result within 0 to 255: {200, 100, 50} gives 124 and
  // so light text.
  colours.text = luminance > 140 ? Rgb{20, 20, 20} : Rgb{235, 235, 235};
  return colours;
}

NoticeFailureText noticeFailureText(NoticeFailure failure) {
  switch (failure) {
  case NoticeFailure::NoViewer:
    return {"No news for now", "The notice page cannot be shown here: this system has no web page viewer."};
  case NoticeFailure::NoAnswer:
    break;
  }
  return {"No news for now", "The notice page cannot be shown: the server does not answer."};
}

std::string noticeFailurePage(const std::string &address, const std::string &reason, const NoticeColours &colours,
                              NoticeFailure failure) {
  const NoticeFailureText text = noticeFailureText(failure);
  // The page hides overflow, so a long address has to wrap at any point or its end would be cut
  // off.
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Notice</title><style>"
                     "html,body{margin:0;height:100%;overflow:hidden}"
                     "body{background:" +
                     css(colours.background) + ";color:" + css(colours.text) +
                     ";font:13px sans-serif;display:flex;align-items:center;justify-content:center;text-align:center}"
                     "h1{font-size:15px;margin:0 0 8px;color:" +
                     css(colours.accent) +
                     "}p{margin:4px 12px;overflow-wrap:anywhere}.why{opacity:.7;font-size:11px}"
                     "</style></head><body><div>"
                     "<h1>" +
                     escaped(text.heading) + "</h1><p>" + escaped(text.message) + "</p><p>" + escaped(address) + "</p>";
  if (!reason.empty()) page += "<p class=\"why\">" + escaped(reason) + "</p>";
  return page + "</div></body></html>";
}
