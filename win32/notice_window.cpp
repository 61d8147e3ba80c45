#include "win32/notice_window.h"

#include "win32/skin_button.h"
#include "win32/system_text.h"

#include <shellapi.h>

namespace {

constexpr const wchar_t *kNoticeClass = L"Notice";

struct NoticePage {
  std::wstring address;
};

NoticePage *pageOf(HWND window) { return reinterpret_cast<NoticePage *>(::GetWindowLongPtrW(window, GWLP_USERDATA)); }

void paintPage(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(window, &ps);
  RECT r{};
  ::GetClientRect(window, &r);
  ::FillRect(dc, &r, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
  const NoticePage *page = pageOf(window);
  ::SetBkMode(dc, TRANSPARENT);
  HGDIOBJ oldFont = ::SelectObject(dc, ::GetStockObject(DEFAULT_GUI_FONT));
  RECT text = r;
  ::InflateRect(&text, -8, -8);
  ::SetTextColor(dc, RGB(0, 0, 0));
  const wchar_t *heading = L"News and announcements";
  const int headingHeight = ::DrawTextW(dc, heading, -1, &text, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
  text.top += headingHeight + 6;
  // The address first: in a small notice area it is what must show.
  if (page) {
    ::SetTextColor(dc, RGB(0, 0, 204));
    text.top += ::DrawTextW(dc, page->address.c_str(), static_cast<int>(page->address.size()), &text,
                            DT_LEFT | DT_TOP | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX) +
                4;
  }
  ::SetTextColor(dc, RGB(0, 0, 0));
  const wchar_t *body = L"The notice page opens in your web browser: click here.";
  ::DrawTextW(dc, body, -1, &text, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
  ::SelectObject(dc, oldFont);
  ::EndPaint(window, &ps);
}

LRESULT CALLBACK noticeProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
  case WM_NCCREATE: {
    const auto *create = reinterpret_cast<const CREATESTRUCTW *>(l);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    break;
  }
  case WM_PAINT:
    paintPage(window);
    return 0;
  case WM_MOUSEMOVE:
    leaveSkinButtons();
    break;
  case WM_SETCURSOR:
    ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
    return TRUE;
  case WM_LBUTTONUP:
    // The address is ours (the built-in server's), opened as a document by
    // the shell, never run as a command.
    if (const NoticePage *page = pageOf(window))
      ::ShellExecuteW(nullptr, L"open", page->address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return 0;
  default:
    break;
  }
  return ::DefWindowProcW(window, message, w, l);
}

} // namespace

std::string noticePageAddress(const std::string &address) {
  if (address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) return address;
  return "http://" + address;
}

bool registerNoticeClass(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = noticeProcedure;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  wc.hIconSm = ::LoadIconW(nullptr, IDI_APPLICATION);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kNoticeClass;
  return ::RegisterClassExW(&wc) != 0;
}

HWND createNoticeWindow(HWND parent, int x, int y, int w, int h, const std::string &address) {
  // One notice window in the program: its page lives as long as the program.
  static NoticePage page;
  page.address = systemTextToWide(noticePageAddress(address));
  return ::CreateWindowExW(0, kNoticeClass, L"", WS_CHILD | WS_CLIPSIBLINGS, x, y, w, h, parent, nullptr,
                           reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), &page);
}
