#include "win32/progress_bar.h"

#include "app/skin_layout.h"

#include <commctrl.h>

HWND createProgressBar(HWND parent, int x, int y, int w, int h) {
  return ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_CLIPSIBLINGS, x, y, w, h, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(kProgressBarId)),
                           reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
}
