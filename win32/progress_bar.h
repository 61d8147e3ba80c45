#pragma once
// The progress bar: the common controls' "msctls_progress32" (ID 4004), drawn
// in the classic style, which honours the colours it is given.
#include "app/front_end.h"

#include <windows.h>

HWND createProgressBar(HWND parent, int x, int y, int w, int h);

// The colours the launcher gives the bar, sent again before each update of a
// download.
constexpr Rgb kProgressBarColour{250, 152, 9};
constexpr Rgb kProgressBackgroundColour{2, 2, 2};
