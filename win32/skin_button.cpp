#include "win32/skin_button.h"

#include "app/report.h"
#include "app/skin_layout.h"
#include "platform/system_error.h"
#include "win32/launcher_controls.h"
#include "win32/system_text.h"

#include <cerrno>

std::array<SkinButton, 5> skinButtons;
HBITMAP backgroundBitmap = nullptr;

namespace {

// How long the pointer must rest for a hover notification: longer than
// anyone waits, so only moves and leaves matter.
constexpr DWORD kHoverTimeMs = 10000;

// Asks for the leave notification; false when the system refuses it.
bool track(SkinButton &b) { return ::TrackMouseEvent(&b.tracking) != FALSE; }

void drawNow(HWND button, HBITMAP bitmap) {
  if (HDC dc = ::GetDC(button)) {
    drawSkinBitmap(dc, button, bitmap);
    ::ReleaseDC(button, dc);
  }
}

LRESULT CALLBACK hoverProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  const int index = skinButtonIndex(::GetDlgCtrlID(window));
  if (index < 0) return ::DefWindowProcW(window, message, w, l);
  SkinButton &b = skinButtons[index];
  switch (message) {
  case WM_MOUSEMOVE:
    leaveSkinButtons(window);
    // The hover image only with the leave notification that takes it away:
    // refused, the button stays (or goes back to) normal.
    if (track(b) != b.hovered) {
      b.hovered = !b.hovered;
      drawNow(window, b.hovered ? b.hover : b.normal);
    }
    break; // the button's own procedure still sees the move (a press held)
  case WM_MOUSELEAVE:
    b.hovered = false;
    drawNow(window, b.normal);
    return 0;
  default:
    break;
  }
  return ::CallWindowProcW(b.previous, window, message, w, l);
}

} // namespace

void leaveSkinButtons(HWND except) {
  for (size_t i = 0; i < skinButtons.size(); ++i) {
    SkinButton &b = skinButtons[i];
    const HWND button = launcherControls.buttons[i];
    if (!b.hovered || button == except || !button) continue;
    b.hovered = false;
    drawNow(button, b.normal);
  }
}

HBITMAP loadSkinBitmap(const std::string &windowsPath) {
  const std::wstring path = systemTextToWide(windowsPath);
  HANDLE image = ::LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
  if (!image) {
    // A missing file (2, as the system numbers it too), or one that is no
    // bitmap the system reads.
    const bool missing = ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
    platform::setLastSystemError(missing ? ENOENT : EINVAL);
  }
  return static_cast<HBITMAP>(image);
}

void loadButtonBitmaps(const std::string &skinPath) {
  const auto files = buttonBitmapFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    // Each path must fit its 100-byte slot; a longer one is never cut to
    // another file's name.
    const auto path = buttonBitmapPath(skinPath, files[i]);
    if (!path) reportError(1, "%s", skinPathTooLongMessage(skinPath).c_str());
    HBITMAP bitmap = loadSkinBitmap(*path);
    if (!bitmap) reportError(1, "%s", bitmapLoadFailureMessage(files[i]).c_str());
    SkinButton &b = skinButtons[i / 2];
    (i % 2 == 0 ? b.normal : b.hover) = bitmap;
  }
}

HWND createSkinButton(HWND parent, size_t index, int x, int y, int w, int h) {
  return ::CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_TABSTOP | WS_CLIPSIBLINGS | BS_OWNERDRAW, x, y, w, h,
                           parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kLauncherButtons[index].id)),
                           reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
}

void installHover() {
  for (size_t i = 0; i < skinButtons.size(); ++i) {
    SkinButton &b = skinButtons[i];
    const HWND button = launcherControls.buttons[i];
    if (!button) continue;
    b.tracking.cbSize = sizeof b.tracking;
    b.tracking.dwFlags = TME_LEAVE | TME_HOVER;
    b.tracking.hwndTrack = button;
    b.tracking.dwHoverTime = kHoverTimeMs;
    track(b);
    b.previous = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&hoverProcedure)));
  }
}

void drawSkinButton(size_t index, const DRAWITEMSTRUCT &item) {
  const SkinButton &b = skinButtons[index];
  drawSkinBitmap(item.hDC, item.hwndItem, b.hovered ? b.hover : b.normal);
  // The keyboard's place, shown once the keyboard is used (the system hides
  // focus rectangles until then).
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
    RECT r = item.rcItem;
    ::InflateRect(&r, -2, -2);
    ::DrawFocusRect(item.hDC, &r);
  }
}

void drawSkinBitmap(HDC dc, HWND button, HBITMAP bitmap) {
  if (!bitmap) return;
  BITMAP info{};
  ::GetObjectW(bitmap, sizeof info, &info);
  RECT r{};
  ::GetClientRect(button, &r);
  HDC memory = ::CreateCompatibleDC(dc);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  // Nearest pixel: the source pixels unchanged.
  const int oldMode = ::SetStretchBltMode(dc, COLORONCOLOR);
  ::StretchBlt(dc, 0, 0, r.right - r.left, r.bottom - r.top, memory, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  ::SetStretchBltMode(dc, oldMode);
  ::SelectObject(memory, old);
  ::DeleteDC(memory);
}

int skinButtonIndex(int id) {
  for (size_t i = 0; i < kLauncherButtons.size(); ++i)
    if (kLauncherButtons[i].id == id) return static_cast<int>(i);
  return -1;
}

void freeSkinBitmaps() {
  auto free = [](HBITMAP &b) {
    if (b) ::DeleteObject(b);
    b = nullptr;
  };
  free(backgroundBitmap);
  for (SkinButton &b : skinButtons) {
    free(b.normal);
    free(b.hover);
  }
}
