#pragma once
// The launcher window's fixed layout: its size and place on the screen, the
// controls and their IDs, the style sections that place them, and the skin's
// bitmap files in the order they are loaded.
#include "app/style_file.h"

#include <array>
#include <optional>
#include <string>

constexpr int kMainWindowWidth = 500;
constexpr int kMainWindowHeight = 500;

struct WindowPosition {
  int x, y;
};

// Centres the window: (screen - 500) / 2 per axis, with the screen size taken
// as an unsigned 16-bit value and the division truncating toward zero, so a
// screen narrower than 500 gives a negative position.
WindowPosition mainWindowPosition(int screenWidth, int screenHeight);

// POSITION moved as little as needed to keep the window on the screen area
// at SCREENX, SCREENY of SCREENWIDTH x SCREENHEIGHT; a screen smaller than the
// window gets its top left corner (where the close button is).
WindowPosition keepOnScreen(WindowPosition position, int screenX, int screenY, int screenWidth, int screenHeight);

// The part of RECT (style values, any size) that lies inside the 500 x 500
// window; a control wholly outside gets no size.
StyleRect clipToWindow(const StyleRect &rect);

enum ControlId {
  kMinimizeButtonId = 4001,
  kCloseButtonId = 4002,
  kProgressBarId = 4004,
  kStatusControlId = 4005,
  kStartGameButtonId = 4006,
  kRegisterButtonId = 4007,
  kCancelButtonId = 4008,
  kFrameControlId = 332,
};

struct ButtonSpec {
  const char *name; // style section and bitmap base name
  int id;
};

// The five buttons in the order they are created.
constexpr std::array<ButtonSpec, 5> kLauncherButtons = {{
    {"minimize", kMinimizeButtonId},
    {"close", kCloseButtonId},
    {"startgame", kStartGameButtonId},
    {"register", kRegisterButtonId},
    {"cancel", kCancelButtonId},
}};

// Style sections that are not buttons.
constexpr const char *kProgressBarSection = "progressbar";
constexpr const char *kFrameSection = "frame";
constexpr const char *kTextSection = "text";
constexpr const char *kNoticeSection = "notice";

// The ten button bitmap files in load order: each button's normal image, then
// its hover image.
std::array<std::string, 10> buttonBitmapFiles();

// "Failed to load close_hover.bmp." for FILE.
std::string bitmapLoadFailureMessage(const std::string &file);

// Bitmap paths live in slots of 100 bytes: SKINPATH, a backslash and FILE
// must fit in 99 characters. None when they do not.
constexpr size_t kBitmapPathSlot = 100;
std::optional<std::string> buttonBitmapPath(const std::string &skinPath, const std::string &file);

// The fatal message for a skin path whose bitmap paths do not fit.
std::string skinPathTooLongMessage(const std::string &skinPath);

// The background bitmap's path: SKINPATH + "\bg.bmp".
std::string backgroundBitmapPath(const std::string &skinPath);
