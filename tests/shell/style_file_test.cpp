#include "app/style_file.h"
#include "support/test_support.h"

#include <filesystem>

using namespace testing_support;

class StyleFileTest : public TempFolderTest {};

TEST_F(StyleFileTest, ReadsIntegersTheWayThePrivateProfileReaderDoes) {
  writeFile("skin.style", "; a comment line\r\n"
                          "[minimize]\r\n"
                          "xcoord=436\r\n"
                          "  YCOORD = 10 \r\n"
                          "width=24px\r\n"
                          "height=abc\r\n"
                          "[Close]\n"
                          "xcoord=-5\n"
                          "ycoord=0x1F\n"
                          "width=\n"
                          "height=99999999999\n"
                          "[minimize]\n"
                          "xcoord=1\n"
                          "[cancel]\n"
                          "width=7\n"
                          "width=8\n"
                          ";height=3\n");
  struct Case {
    const char *section;
    const char *key;
    int expected;
  } cases[] = {
      {"minimize", "xcoord", 436},     // the first section of a name counts
      {"minimize", "ycoord", 10},      // names compare without case, blanks trimmed
      {"minimize", "width", 24},       // digits, then anything
      {"minimize", "height", 0},       // no number
      {"close", "xcoord", -5},         // section names without case too
      {"close", "ycoord", 31},         // hexadecimal
      {"close", "width", 0},           // empty value
      {"close", "height", 2147483647}, // too large: saturates
      {"cancel", "width", 7},          // the first key of a name counts
      {"cancel", "height", 0},         // commented out
      {"cancel", "xcoord", 0},         // missing key
      {"notice", "xcoord", 0},         // missing section
  };
  for (const Case &c : cases)
    EXPECT_EQ(readProfileInt("skin.style", c.section, c.key), c.expected) << c.section << "/" << c.key;
  EXPECT_EQ(readProfileInt("missing.style", "minimize", "xcoord"), 0);
}

TEST_F(StyleFileTest, ReadsARectangleFromAWindowsStylePath) {
  std::filesystem::create_directories("patcher/skin_pelora");
  writeFile("patcher/skin_pelora/tessarin.style", "[text]\nxcoord=26\nycoord=319\nwidth=448\nheight=54\n");
  EXPECT_EQ(readStyleRect("patcher\\skin_pelora\\tessarin.style", "text"), (StyleRect{26, 319, 448, 54}));
  // A style with only a "notice" section leaves everything else at zero size.
  EXPECT_EQ(readStyleRect("patcher\\skin_pelora\\tessarin.style", "progressbar"), (StyleRect{0, 0, 0, 0}));
}
