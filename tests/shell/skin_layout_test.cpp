/*
 * Checks the launcher's geometry and bitmap names as plain calculations, without opening a window.
 * The expected numbers rest on a window of 500 by 500 pixels: it is centred, then moved to stay on
 * a screen, and the controls inside it are clipped to its area. The path tests cover the order of
 * the button bitmaps and the longest path that is accepted.
 */
#include "app/skin_layout.h"

#include <gtest/gtest.h>

// Each coordinate is half of what the window leaves free: (1024 - 500) / 2 = 262 and (768 - 500) /
// 2 = 134. A width of 65536 + 1024 gives 262 again, because only the low 16 bits count.
TEST(SkinLayout, WindowIsCentredWithSixteenBitScreenSizes) {
  struct Case {
    int w, h, x, y;
  } cases[] = {
      {1024, 768, 262, 134},         {1920, 1080, 710, 290}, {501, 501, 0, 0}, // truncates
      {400, 300, -50, -100},                                                   // narrower than the window: negative
      {65536 + 1024, 768, 262, 134},
  };
  for (const Case &c : cases) {
    const WindowPosition p = mainWindowPosition(c.w, c.h);
    EXPECT_EQ(p.x, c.x) << c.w;
    EXPECT_EQ(p.y, c.y) << c.h;
  }
}

TEST(SkinLayout, TenButtonBitmapsInLoadOrderWithTheirMessages) {
  const auto files = buttonBitmapFiles();
  // Each button has its normal picture directly before its hover picture, so the order of this
  // list matters as well as its names.
  const std::array<std::string, 10> expected = {
      "minimize.bmp",        "minimize_hover.bmp", "close.bmp",          "close_hover.bmp", "startgame.bmp",
      "startgame_hover.bmp", "register.bmp",       "register_hover.bmp", "cancel.bmp",      "cancel_hover.bmp"};
  EXPECT_EQ(files, expected);
  EXPECT_EQ(bitmapLoadFailureMessage("close_hover.bmp"), "Failed to load close_hover.bmp.");
  EXPECT_EQ(backgroundBitmapPath("patcher\\skin_pelora"), "patcher\\skin_pelora\\bg.bmp");
  // Read by the index of kLauncherButtons, so a button added there needs its id added here.
  const int ids[] = {4001, 4002, 4006, 4007, 4008};
  for (size_t i = 0; i < kLauncherButtons.size(); ++i)
    EXPECT_EQ(kLauncherButtons[i].id, ids[i]);
}

TEST(SkinLayout, BitmapPathsMustFitTheirSlot) {
  EXPECT_EQ(buttonBitmapPath("patcher\\skin_pelora", "close.bmp"), "patcher\\skin_pelora\\close.bmp");
  // "cancel_hover.bmp" is 16 characters: with the backslash a skin path of 82
  // fills the 99 characters exactly; one more does not fit.
  const std::string fits(82, 's'), tooLong(83, 's');
  EXPECT_EQ(buttonBitmapPath(fits, "cancel_hover.bmp")->size(), 99u);
  EXPECT_FALSE(buttonBitmapPath(tooLong, "cancel_hover.bmp"));
  EXPECT_NE(skinPathTooLongMessage(tooLong).find(tooLong), std::string::npos);
}

TEST(SkinLayout, WindowStaysOnTheScreen) {
  struct Case {
    const char *what;
    WindowPosition in;
    int sx, sy, sw, sh;
    WindowPosition out;
  };
  // The right and bottom limits are 1024 - 500 = 524 and 768 - 500 = 268. On a screen 384 high the
  // bottom limit would be -116, so the top edge has to win over it.
  const Case cases[] = {
      {"centred on a large screen: unchanged", {262, 134}, 0, 0, 1024, 768, {262, 134}},
      {"a screen lower than the window: the top edge", {6, -58}, 0, 0, 512, 384, {6, 0}},
      {"a screen narrower than the window: the left edge", {-30, 10}, 0, 0, 440, 600, {0, 10}},
      {"past the right and bottom edges", {900, 700}, 0, 0, 1024, 768, {524, 268}},
      {"a second monitor to the right", {100, 100}, 1920, 0, 1024, 768, {1920, 100}},
  };
  for (const Case &c : cases) {
    const WindowPosition p = keepOnScreen(c.in, c.sx, c.sy, c.sw, c.sh);
    EXPECT_EQ(p.x, c.out.x) << c.what;
    EXPECT_EQ(p.y, c.out.y) << c.what;
  }
}

TEST(SkinLayout, ControlsAreCutToTheWindow) {
  struct Case {
    const char *what;
    StyleRect in, out;
  };
  // Cutting at the left or top also shrinks the size: x -50 with width 100 leaves 0 and 50. With
  // nothing left, the position becomes zero too. Near the integer limits x + width does not fit an
  // int, so the sum needs a wider type or another order of calculation.
  const Case cases[] = {
      {"inside: unchanged", {20, 296, 460, 54}, {20, 296, 460, 54}},
      {"past the right edge", {400, 10, 300, 20}, {400, 10, 100, 20}},
      {"above and left of the window", {-50, -20, 100, 40}, {0, 0, 50, 20}},
      {"wholly outside: no size", {30000, 10, 5000, 3000}, {0, 0, 0, 0}},
      {"values near the integer limits", {2147483600, -2147483600, 2147483647, 2147483647}, {0, 0, 0, 0}},
      {"huge size from the origin", {0, 0, 2147483647, 2147483647}, {0, 0, 500, 500}},
      {"negative size", {10, 10, -5, 20}, {0, 0, 0, 0}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(clipToWindow(c.in), c.out) << c.what;
}
