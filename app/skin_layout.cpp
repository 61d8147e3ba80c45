/*
 * Computes window positions, clipped control rectangles, bitmap paths and message texts from its
 * arguments and the header's constants. The functions keep no state, so they can be called in any
 * order. Names from buttonBitmapFiles are in the form buttonBitmapPath joins to the skin folder,
 * and skinPathTooLongMessage words the same length limit that buttonBitmapPath applies.
 */
#include "app/skin_layout.h"

#include <algorithm>
#include <cstdint>

WindowPosition mainWindowPosition(int screenWidth, int screenHeight) {
  const int w = static_cast<std::uint16_t>(screenWidth);
  const int h = static_cast<std::uint16_t>(screenHeight);
  return {(w - kMainWindowWidth) / 2, (h - kMainWindowHeight) / 2};
}

WindowPosition keepOnScreen(WindowPosition position, int screenX, int screenY, int screenWidth, int screenHeight) {
  auto axis = [](int at, int start, int length, int size) {
    // The far edge is corrected first, so the near edge wins when both cannot fit: start 0, length
    // 400, size 500 and at 10 gives -100, then 0.
    if (at + size > start + length) at = start + length - size;
    if (at < start) at = start;
    return at;
  };
  return {axis(position.x, screenX, screenWidth, kMainWindowWidth),
          axis(position.y, screenY, screenHeight, kMainWindowHeight)};
}

StyleRect clipToWindow(const StyleRect &rect) {
  auto axis = [](long long at, long long length, long long size, int &outAt, int &outLength) {
    // The sum is done in long long because two int values from the style file could overflow int.
    // At -20 with length 100 the result is 0 and 80.
    const long long from = std::max(0LL, at), to = std::min(size, at + std::max(0LL, length));
    outAt = static_cast<int>(std::min(from, size));
    outLength = to > from ? static_cast<int>(to - from) : 0;
  };
  StyleRect out;
  axis(rect.x, rect.width, kMainWindowWidth, out.x, out.width);
  axis(rect.y, rect.height, kMainWindowHeight, out.y, out.height);
  // Empty on one axis means nothing is visible, so the other axis is zeroed too.
  if (out.width == 0 || out.height == 0) out = StyleRect{};
  return out;
}

std::array<std::string, 10> buttonBitmapFiles() {
  std::array<std::string, 10> files;
  size_t i = 0;
  for (const ButtonSpec &b : kLauncherButtons) {
    files[i++] = std::string(b.name) + ".bmp";
    files[i++] = std::string(b.name) + "_hover.bmp";
  }
  return files;
}

std::string bitmapLoadFailureMessage(const std::string &file) { return "Failed to load " + file + "."; }

std::optional<std::string> buttonBitmapPath(const std::string &skinPath, const std::string &file) {
  std::string path = skinPath + "\\" + file;
  // The limit counts bytes, so a non-ASCII UTF-8 letter uses more than one.
  if (path.size() > kBitmapPathSlot - 1) return std::nullopt;
  return path;
}

std::string skinPathTooLongMessage(const std::string &skinPath) {
  return "The skin folder path is too long: \"" + skinPath + "\" (every bitmap path must fit in " +
         std::to_string(kBitmapPathSlot - 1) + " characters).";
}

std::string backgroundBitmapPath(const std::string &skinPath) { return skinPath + "\\bg.bmp"; }
