#include "win32/progress_bar.h"

#include "app/skin_layout.h"

#include <commctrl.h>
#include <uxtheme.h>

HWND createProgressBar(HWND parent, int x, int y, int w, int h) {
  HWND bar = ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_CLIPSIBLINGS, x, y, w, h, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(kProgressBarId)),
                               reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
  // The classic style even where the system draws controls with a theme:
  // a themed bar ignores the colours it is given. A class list no theme has
  // leaves it unthemed (an empty one means the default class list to some).
  if (bar) ::SetWindowTheme(bar, L" ", L" ");
  return bar;
}
