// Without a display the desktop guide cannot start its agent: the scene shows
// the failure box at once and returns.
#include "gtk/guide_desktop.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using testing_support::TempFolderTest;

class GuideNoDisplayTest : public TempFolderTest {};

TEST_F(GuideNoDisplayTest, EverySceneShowsTheMissingAgentBox) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const auto start = std::chrono::steady_clock::now();
  for (int event : {2, 1, 3})
    playDesktopGuideScene(event);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const auto boxes = front.messageBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  for (const MessageBoxRequest &box : boxes) {
    EXPECT_EQ(box.text, "There was an error initializing Microsoft Agent, code = 0x80040154");
    EXPECT_EQ(box.caption, "Drovik Agent");
    EXPECT_EQ(box.icon, MessageIcon::Error);
    EXPECT_TRUE(box.topmost);
  }
}
