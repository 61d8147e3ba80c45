#include "win32/status_control.h"

#include "app/skin_layout.h"
#include "win32/system_text.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

WNDPROC staticProcedure = nullptr;

// Appends each shown text to the file named by PELORA_STATUS_LOG, a debugging
// aid for operators and tests (one text per record, UTF-8, ended by a form
// feed).
void logShownText(const wchar_t *text) {
  static const char *path = std::getenv("PELORA_STATUS_LOG");
  if (!path || !*path || !text) return;
  if (FILE *f = std::fopen(path, "ab")) {
    const std::string utf8 = wideToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), f);
    std::fputc('\f', f);
    std::fclose(f);
  }
}

// Every new text is drawn at once and logged.
LRESULT CALLBACK statusProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  const LRESULT result = ::CallWindowProcW(staticProcedure, window, message, w, l);
  if (message == WM_SETTEXT) {
    logShownText(reinterpret_cast<const wchar_t *>(l));
    ::InvalidateRect(window, nullptr, FALSE);
  }
  return result;
}

struct Measure {
  HDC dc;
  int width;
};

bool fitsWidth(const std::wstring &text, void *context) {
  const auto *m = static_cast<Measure *>(context);
  SIZE size{};
  ::GetTextExtentPoint32W(m->dc, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx <= m->width;
}

std::vector<std::wstring> linesOf(const std::wstring &text) {
  std::vector<std::wstring> lines;
  std::wstring line;
  for (wchar_t c : text) {
    if (c == L'\r') continue;
    if (c == L'\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

} // namespace

std::wstring ellipsizeMiddle(const std::wstring &text, bool (*fits)(const std::wstring &, void *), void *context) {
  if (fits(text, context)) return text;
  // The most characters kept around "..." that still fit: the first half
  // gets the extra one.
  size_t low = 0, high = text.size();
  auto cut = [&](size_t keep) {
    const size_t head = (keep + 1) / 2, tail = keep / 2;
    return text.substr(0, head) + L"..." + text.substr(text.size() - tail);
  };
  while (low < high) {
    const size_t mid = (low + high + 1) / 2;
    if (fits(cut(mid), context))
      low = mid;
    else
      high = mid - 1;
  }
  return cut(low);
}

HWND createStatusControl(HWND parent, const char *text, int x, int y, int w, int h) {
  const std::wstring wide = systemTextToWide(text);
  HWND status = ::CreateWindowExW(0, L"STATIC", wide.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | SS_OWNERDRAW, x,
                                  y, w, h, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kStatusControlId)),
                                  reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
  if (!status) return nullptr;
  ::SendMessageW(status, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  staticProcedure = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(status, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&statusProcedure)));
  logShownText(wide.c_str());
  return status;
}

HWND createFrameControl(HWND parent, int x, int y, int w, int h) {
  return ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_CLIPSIBLINGS, x, y, w, h, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFrameControlId)),
                           reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
}

void drawStatusControl(const DRAWITEMSTRUCT &item) {
  const HDC dc = item.hDC;
  const RECT r = item.rcItem;
  ::FillRect(dc, &r, ::GetSysColorBrush(COLOR_BTNFACE));
  const int length = ::GetWindowTextLengthW(item.hwndItem);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  ::GetWindowTextW(item.hwndItem, &text[0], length + 1);
  text.resize(static_cast<size_t>(length));

  HGDIOBJ oldFont = ::SelectObject(dc, ::GetStockObject(DEFAULT_GUI_FONT));
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  Measure measure{dc, r.right - r.left};
  int y = r.top;
  for (const std::wstring &line : linesOf(text)) {
    const std::wstring shown = ellipsizeMiddle(line, fitsWidth, &measure);
    RECT lineRect{r.left, y, r.right, y + metrics.tmHeight};
    ::DrawTextW(dc, shown.c_str(), static_cast<int>(shown.size()), &lineRect,
                DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
    y += metrics.tmHeight;
  }
  ::SelectObject(dc, oldFont);
}
