#include "win32/notice_window.h"

#include "app/notice_address.h"
#include "win32/notice_browser.h"
#include "win32/skin_button.h"
#include "win32/system_text.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr const wchar_t *kNoticeClass = L"Notice";
// The browser's own window inside the area, hidden until the page has
// loaded, so that the control never shows a blank or its own error page.
constexpr const wchar_t *kBrowserHolderClass = L"NoticeBrowserHolder";

constexpr UINT kLoadBoundTimer = 1;
// Posted by the browser's events: the browser is removed and addresses are
// opened outside the control's own calls.
constexpr UINT kPageFailedMessage = WM_APP + 1;
constexpr UINT kOpenAddressesMessage = WM_APP + 2;

// Appends a line to the file named by PELORA_NOTICE_LOG, a debugging aid for
// operators and tests: what the area asked for, and what it showed.
void logNotice(const std::string &line) {
  static const char *path = std::getenv("PELORA_NOTICE_LOG");
  if (!path || !*path) return;
  if (FILE *f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

const char *requestName(NoticeRequest request) {
  switch (request) {
  case NoticeRequest::Frame:
    return "frame";
  case NoticeRequest::NewWindow:
    return "new-window";
  case NoticeRequest::Page:
    break;
  }
  return "page";
}

const char *decisionName(NoticeNavigation decision) {
  switch (decision) {
  case NoticeNavigation::OpenInBrowser:
    return "open-in-browser";
  case NoticeNavigation::Refuse:
    return "refuse";
  case NoticeNavigation::Show:
    break;
  }
  return "show";
}

COLORREF colourRef(Rgb c) { return RGB(c.r, c.g, c.b); }

// The address in the player's browser: only a web address, opened by the
// shell as a document, never run as a command.
void openInBrowser(const std::string &uri) {
  if (noticeNavigation(uri, uri, NoticeRequest::NewWindow) != NoticeNavigation::OpenInBrowser) return;
  ::ShellExecuteW(nullptr, L"open", systemTextToWide(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

enum class AreaState { Loading, Loaded, Failed };

class NoticeArea : public NoticeBrowserEvents {
public:
  NoticeArea(const std::string &address, const NoticeColours &colours)
      : uri_(noticePageUri(address)), colours_(colours) {}

  void create(HWND window) {
    window_ = window;
    RECT r{};
    ::GetClientRect(window, &r);
    holder_ =
        ::CreateWindowExW(0, kBrowserHolderClass, L"", WS_CHILD | WS_CLIPCHILDREN, 0, 0, r.right, r.bottom, window,
                          nullptr, reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(window, GWLP_HINSTANCE)), nullptr);
  }

  // Makes the browser and asks for the page; our own page at once when
  // there is no browser.
  void start() {
    if (uri_.empty()) return fail(NoticeFailure::NoAnswer, {});
    if (std::getenv(kNoWebViewVariable) || !holder_) return fail(NoticeFailure::NoViewer, {});
    int error = 0;
    browser_ = embedBrowser(holder_, uri_, this, &error);
    if (!browser_) {
      logNotice("no browser control (" + std::to_string(error) + ")");
      return fail(NoticeFailure::NoViewer, {});
    }
    ::SetTimer(window_, kLoadBoundTimer, kNoticeLoadBoundMs, nullptr);
    logNotice("navigate " + uri_);
    if (!showPage(browser_)) fail(NoticeFailure::NoAnswer, {});
  }

  void destroy() {
    ::KillTimer(window_, kLoadBoundTimer);
    dropBrowser();
  }

  // The page of the control has not come within the bound: our own page,
  // the control kept in case the page still comes. A control still loading
  // waits for the server; one that is not has nothing to show the page in.
  void loadBoundPassed() {
    ::KillTimer(window_, kLoadBoundTimer);
    if (state_ != AreaState::Loading) return;
    logNotice("no page within " + std::to_string(kNoticeLoadBoundMs) + " ms");
    if (browserBusy(browser_))
      showOwnPage(NoticeFailure::NoAnswer, "The server is slow to answer.");
    else
      showOwnPage(NoticeFailure::NoViewer, {});
  }

  // A page that fails, at first or later (a link of the site to a page it
  // does not have), leaves our own page, never the control's error page.
  void pageFailedLater() {
    ::KillTimer(window_, kLoadBoundTimer);
    dropBrowser();
    showOwnPage(failure_, reason_);
  }

  void openPendingAddresses() {
    std::vector<std::string> addresses;
    addresses.swap(toOpen_);
    for (const std::string &uri : addresses)
      openInBrowser(uri);
  }

  // Our own page is a link to the notice page; a loaded page is the control's.
  bool showsOwnPage() const { return state_ != AreaState::Loaded; }
  void clicked() {
    if (showsOwnPage()) openInBrowser(uri_);
  }

  void paint(HDC dc) const;

  // NoticeBrowserEvents
  void pageLoaded() override {
    if (!browser_ || state_ == AreaState::Loaded) return;
    ::KillTimer(window_, kLoadBoundTimer);
    state_ = AreaState::Loaded;
    logNotice("loaded " + uri_);
    ::ShowWindow(holder_, SW_SHOW);
  }
  void pageFailed(const std::string &uri, long status) override {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    logNotice("failed " + std::string(code) + " " + uri);
    failure_ = noticeStatusIsNoViewer(status) ? NoticeFailure::NoViewer : NoticeFailure::NoAnswer;
    reason_ = noticeLoadFailureReason(status);
    ::PostMessageW(window_, kPageFailedMessage, 0, 0);
  }
  void navigationAsked(const std::string &target, NoticeRequest request, NoticeNavigation decision) override {
    logNotice(std::string(decisionName(decision)) + " " + requestName(request) + " " + target);
    if (decision != NoticeNavigation::OpenInBrowser) return;
    toOpen_.push_back(target);
    ::PostMessageW(window_, kOpenAddressesMessage, 0, 0);
  }

private:
  void fail(NoticeFailure failure, const std::string &reason) {
    ::KillTimer(window_, kLoadBoundTimer);
    dropBrowser();
    showOwnPage(failure, reason);
  }

  void showOwnPage(NoticeFailure failure, const std::string &reason) {
    state_ = AreaState::Failed;
    failure_ = failure;
    reason_ = reason;
    if (holder_) ::ShowWindow(holder_, SW_HIDE);
    logNotice(std::string("own page ") + (failure == NoticeFailure::NoViewer ? "no-viewer" : "no-answer"));
    ::InvalidateRect(window_, nullptr, TRUE);
  }

  void dropBrowser() {
    NoticeBrowser *browser = browser_;
    browser_ = nullptr;
    unembedBrowser(browser);
  }

  HWND window_ = nullptr, holder_ = nullptr;
  std::string uri_;
  NoticeColours colours_;
  NoticeBrowser *browser_ = nullptr;
  AreaState state_ = AreaState::Loading;
  NoticeFailure failure_ = NoticeFailure::NoAnswer;
  std::string reason_;
  std::vector<std::string> toOpen_;
};

HFONT fontOfSize(int pixels, bool bold) {
  LOGFONTW font{};
  ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
  font.lfHeight = -pixels;
  font.lfWidth = 0;
  font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  return ::CreateFontIndirectW(&font);
}

// Our own page, as the shell core's failure page lays it out: centred lines
// in the skin's colours, the heading in the accent colour.
void NoticeArea::paint(HDC dc) const {
  RECT area{};
  ::GetClientRect(window_, &area);
  HBRUSH background = ::CreateSolidBrush(colourRef(colours_.background));
  ::FillRect(dc, &area, background);
  ::DeleteObject(background);
  if (state_ == AreaState::Loaded) return;

  struct Line {
    std::wstring text;
    HFONT font;
    Rgb colour;
  };
  HFONT heading = fontOfSize(15, true), body = fontOfSize(13, false), small = fontOfSize(11, false);
  std::vector<Line> lines;
  if (state_ == AreaState::Loading) {
    lines.push_back({L"Loading the notice page...", body, colours_.text});
    lines.push_back({systemTextToWide(uri_), body, colours_.accent});
  } else {
    const NoticeFailureText text = noticeFailureText(failure_);
    lines.push_back({systemTextToWide(text.heading), heading, colours_.accent});
    lines.push_back({systemTextToWide(text.message), body, colours_.text});
    lines.push_back({systemTextToWide(uri_), body, colours_.accent});
    if (!reason_.empty()) lines.push_back({systemTextToWide(reason_), small, colours_.text});
    lines.push_back({L"Click here to open it in your web browser.", small, colours_.text});
  }
  const UINT format = DT_CENTER | DT_TOP | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX;
  RECT column = area;
  ::InflateRect(&column, -8, -4);
  if (column.right <= column.left) column.right = column.left + 1;
  // Measured first, so that the lines stand in the middle.
  std::vector<int> heights;
  int total = 0;
  for (const Line &line : lines) {
    RECT measured = column;
    HGDIOBJ old = ::SelectObject(dc, line.font);
    const int h =
        ::DrawTextW(dc, line.text.c_str(), static_cast<int>(line.text.size()), &measured, format | DT_CALCRECT);
    ::SelectObject(dc, old);
    heights.push_back(h);
    total += h + 4;
  }
  ::SetBkMode(dc, TRANSPARENT);
  int top = total < area.bottom ? (area.bottom - total) / 2 : 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    RECT r = column;
    r.top = top;
    r.bottom = top + heights[i];
    HGDIOBJ old = ::SelectObject(dc, lines[i].font);
    ::SetTextColor(dc, colourRef(lines[i].colour));
    ::DrawTextW(dc, lines[i].text.c_str(), static_cast<int>(lines[i].text.size()), &r, format);
    ::SelectObject(dc, old);
    top += heights[i] + 4;
  }
  ::DeleteObject(heading);
  ::DeleteObject(body);
  ::DeleteObject(small);
}

// What the window's creation hands to its procedure: the area, and whether
// the window took it (and so deletes it when it goes).
struct NoticeCreation {
  NoticeArea *area;
  bool taken;
};

NoticeArea *areaOf(HWND window) { return reinterpret_cast<NoticeArea *>(::GetWindowLongPtrW(window, GWLP_USERDATA)); }

LRESULT CALLBACK noticeProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  NoticeArea *area = areaOf(window);
  switch (message) {
  case WM_NCCREATE: {
    auto *creation = static_cast<NoticeCreation *>(reinterpret_cast<const CREATESTRUCTW *>(l)->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->area));
    creation->taken = true;
    break;
  }
  case WM_CREATE:
    if (area) area->create(window);
    return 0;
  case WM_DESTROY:
    if (area) area->destroy();
    return 0;
  case WM_NCDESTROY:
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete area;
    break;
  case WM_ERASEBKGND:
    return 1; // all painted by WM_PAINT
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(window, &ps);
    if (area) area->paint(dc);
    ::EndPaint(window, &ps);
    return 0;
  }
  case WM_TIMER:
    if (w == kLoadBoundTimer && area) area->loadBoundPassed();
    return 0;
  case kPageFailedMessage:
    if (area) area->pageFailedLater();
    return 0;
  case kOpenAddressesMessage:
    if (area) area->openPendingAddresses();
    return 0;
  case WM_MOUSEMOVE:
    leaveSkinButtons();
    break;
  case WM_SETCURSOR:
    if (!area || !area->showsOwnPage()) break;
    ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
    return TRUE;
  case WM_LBUTTONUP:
    if (area) area->clicked();
    return 0;
  default:
    break;
  }
  return ::DefWindowProcW(window, message, w, l);
}

} // namespace

bool registerNoticeClass(HINSTANCE instance) {
  WNDCLASSEXW holder{};
  holder.cbSize = sizeof holder;
  holder.lpfnWndProc = ::DefWindowProcW;
  holder.hInstance = instance;
  holder.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  holder.lpszClassName = kBrowserHolderClass;
  if (!::RegisterClassExW(&holder)) return false;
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

HWND createNoticeWindow(HWND parent, int x, int y, int w, int h, const std::string &address,
                        const NoticeColours &colours) {
  auto *area = new NoticeArea(address, colours);
  NoticeCreation creation{area, false};
  HWND window =
      ::CreateWindowExW(0, kNoticeClass, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, x, y, w, h, parent, nullptr,
                        reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), &creation);
  if (!window) {
    // A window that took its area deleted it as it went.
    if (!creation.taken) delete area;
    return nullptr;
  }
  area->start();
  return window;
}

Rgb skinColourUnder(HBITMAP bitmap, int x, int y, int w, int h) {
  const Rgb fallback = NoticeColours{}.background;
  BITMAP info{};
  if (!bitmap || !::GetObjectW(bitmap, sizeof info, &info) || info.bmWidth <= 0 || info.bmHeight <= 0) return fallback;
  const int x0 = x > 0 ? x : 0, y0 = y > 0 ? y : 0;
  const int x1 = x + w < info.bmWidth ? x + w : info.bmWidth, y1 = y + h < info.bmHeight ? y + h : info.bmHeight;
  if (x0 >= x1 || y0 >= y1) return fallback;
  // The bitmap as 32-bit top-down rows (blue, green, red, unused).
  BITMAPINFO want{};
  want.bmiHeader.biSize = sizeof want.bmiHeader;
  want.bmiHeader.biWidth = info.bmWidth;
  want.bmiHeader.biHeight = -info.bmHeight;
  want.bmiHeader.biPlanes = 1;
  want.bmiHeader.biBitCount = 32;
  want.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(static_cast<size_t>(info.bmWidth) * info.bmHeight * 4);
  HDC dc = ::GetDC(nullptr);
  const int rows = ::GetDIBits(dc, bitmap, 0, info.bmHeight, pixels.data(), &want, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  if (rows != info.bmHeight) return fallback;
  unsigned long long sum[3] = {0, 0, 0}, count = 0;
  // Every fourth pixel each way is plenty for a mean.
  for (int row = y0; row < y1; row += 4)
    for (int col = x0; col < x1; col += 4, ++count) {
      const std::uint8_t *p = &pixels[(static_cast<size_t>(row) * info.bmWidth + col) * 4];
      sum[0] += p[2];
      sum[1] += p[1];
      sum[2] += p[0];
    }
  return Rgb{static_cast<std::uint8_t>(sum[0] / count), static_cast<std::uint8_t>(sum[1] / count),
             static_cast<std::uint8_t>(sum[2] / count)};
}
