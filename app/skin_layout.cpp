#include "app/skin_layout.h"

#include <cstdint>

WindowPosition mainWindowPosition(int screenWidth, int screenHeight) {
  const int w = static_cast<std::uint16_t>(screenWidth);
  const int h = static_cast<std::uint16_t>(screenHeight);
  return {(w - kMainWindowWidth) / 2, (h - kMainWindowHeight) / 2};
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
  if (path.size() > kBitmapPathSlot - 1) return std::nullopt;
  return path;
}

std::string skinPathTooLongMessage(const std::string &skinPath) {
  return "The skin folder path is too long: \"" + skinPath + "\" (every bitmap path must fit in " +
         std::to_string(kBitmapPathSlot - 1) + " characters).";
}

std::string backgroundBitmapPath(const std::string &skinPath) { return skinPath + "\\bg.bmp"; }
