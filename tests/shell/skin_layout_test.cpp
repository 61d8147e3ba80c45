#include "app/skin_layout.h"

#include <gtest/gtest.h>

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
  const std::array<std::string, 10> expected = {
      "minimize.bmp",        "minimize_hover.bmp", "close.bmp",          "close_hover.bmp", "startgame.bmp",
      "startgame_hover.bmp", "register.bmp",       "register_hover.bmp", "cancel.bmp",      "cancel_hover.bmp"};
  EXPECT_EQ(files, expected);
  EXPECT_EQ(bitmapLoadFailureMessage("close_hover.bmp"), "Failed to load close_hover.bmp.");
  EXPECT_EQ(backgroundBitmapPath("patcher\\skin_pelora"), "patcher\\skin_pelora\\bg.bmp");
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
