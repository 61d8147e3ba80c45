// The installed default skin copied into a game folder: whole, through the
// guarded folder, never over a skin that is there, never through a link.
#include "app/default_skin.h"
#include "support/test_support.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class DefaultSkinTest : public TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    source = folder() + "/share/skin_pelora";
    fs::create_directories(source + "/sub");
    writeFile(source + "/tessarin.style", "[text]\r\nxcoord=1\r\n");
    writeFile(source + "/bg.bmp", std::string(3000, 'b'));
    fs::create_symlink("/etc/passwd", source + "/link.bmp");
    fs::create_directories("game/patcher");
    fs::current_path("game");
  }
  std::string source;
};

TEST_F(DefaultSkinTest, CopiesTheRegularFilesWhole) {
  const SkinCopyResult copy = copySkinInto(platform::GuardedFolder::current(), source, "skin_pelora");
  ASSERT_TRUE(copy.copied) << copy.error;
  EXPECT_EQ(readFile("patcher/skin_pelora/tessarin.style"), "[text]\r\nxcoord=1\r\n");
  EXPECT_EQ(readFile("patcher/skin_pelora/bg.bmp"), std::string(3000, 'b'));
  // Links and folders are no part of a skin; nothing is left in the workspace.
  EXPECT_FALSE(fs::exists(fs::symlink_status("patcher/skin_pelora/link.bmp")));
  EXPECT_FALSE(fs::exists("patcher/skin_pelora/sub"));
  EXPECT_FALSE(fs::exists("patcher/tmp/skin-copy"));
}

TEST_F(DefaultSkinTest, RefusedPlacesLeaveNothingBehind) {
  struct Case {
    const char *name;
    void (*prepare)(const std::string &outside);
  } const cases[] = {
      {"a skin that appeared meanwhile is kept",
       [](const std::string &) {
         fs::create_directories("patcher/skin_pelora");
         writeFile("patcher/skin_pelora/mine.bmp", "mine");
       }},
      {"the workspace's temporary folder is a link out",
       [](const std::string &outside) { fs::create_directory_symlink(outside, "patcher/tmp"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("patcher");
    fs::create_directories("patcher");
    const std::string outside = folder() + "/outside";
    fs::remove_all(outside);
    fs::create_directories(outside);
    c.prepare(outside);
    const SkinCopyResult copy = copySkinInto(platform::GuardedFolder::current(), source, "skin_pelora");
    EXPECT_FALSE(copy.copied);
    EXPECT_FALSE(copy.error.empty());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("patcher/tmp/skin-copy"));
  }
  EXPECT_EQ(readFile(folder() + "/share/skin_pelora/bg.bmp"), std::string(3000, 'b'));
}

TEST(DefaultSkinText, FirstRunBoxKeepsTheFixedTextAndSaysWhere) {
  EXPECT_EQ(firstRunBoxText("patcher directory created, please copy files inside and configure!", "/home/p/game",
                            "skin_pelora", ""),
            "patcher directory created, please copy files inside and configure!\n\n"
            "Copy the skin folder skin_pelora (tessarin.style and its bitmaps) into /home/p/game/patcher.");
  EXPECT_EQ(firstRunBoxText("x", "/g/", "skin_pelora", "/usr/share/peloraonline/skin_pelora"),
            "x\n\nCopy the skin folder skin_pelora (tessarin.style and its bitmaps) into /g/patcher.\n"
            "The default skin is in /usr/share/peloraonline/skin_pelora.");
  // A Windows folder keeps its own separator.
  EXPECT_EQ(firstRunBoxText("x", "C:\\Games\\Pelora", "skin_pelora", ""),
            "x\n\nCopy the skin folder skin_pelora (tessarin.style and its bitmaps) into C:\\Games\\Pelora\\patcher.");
}

} // namespace
