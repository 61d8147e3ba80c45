#include "patch/grf_extraction.h"

#include "grf_builder.h"
#include "platform/file_ops.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace grf_test;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class GrfExtractionTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    platform::createFolder("patcher"); // the error log's folder
  }
  std::string errorLog() { return platform::pathExists("patcher/error.log") ? readFile("patcher/error.log") : ""; }
};

TEST_F(GrfExtractionTest, WritesFilesAndFoldersWithStatus) {
  ArchiveOptions v103;
  v103.version = 0x103;
  writeFile("patch.gpf", buildArchive({fileItem("data\\sub\\a.txt", "alpha", 0x103), dirItem("data\\empty"),
                                       fileItem("top.txt", "new top", 0x103)},
                                      v103));
  writeFile("top.txt", "old top");
  extractGrfPatch("patch.gpf");
  EXPECT_EQ(readFile("data/sub/a.txt"), "alpha");
  EXPECT_TRUE(platform::isFolder("data/empty"));
  EXPECT_EQ(readFile("top.txt"), "new top") << "an existing file is replaced";
  EXPECT_EQ(front.statusTexts(),
            (std::vector<std::string>{"Status: Extracting patch.gpf...\r\nInfo:------\r\nProgress:-----",
                                      "Status: data\\sub\\a.txt...\r\nInfo: 0 of 3 extracted\r\nProgress:-----",
                                      "Status: top.txt...\r\nInfo: 2 of 3 extracted\r\nProgress:-----"}));
  EXPECT_EQ(front.progressEvents(), (std::vector<std::string>{"range 0 3", "pos 1", "pos 2", "pos 3"}));
  EXPECT_EQ(errorLog(), "");
  EXPECT_TRUE(front.messageBoxes().empty());
}

// Names that would write outside the game folder are never written.
TEST_F(GrfExtractionTest, RefusesNamesThatLeaveTheGameFolder) {
  platform::createFolder("game");
  const std::vector<std::string> unsafe = {
      "..\\outside.txt", "data\\..\\..\\outside2.txt", "../outside3.txt", "\\abs.txt", "/tmp/abs.txt", "C:\\drive.txt"};
  std::vector<Item> items;
  for (const std::string &name : unsafe)
    items.push_back(fileItem(name, "evil"));
  items.push_back(fileItem("ok.txt", "fine"));
  writeFile("game/patch.grf", buildArchive(items));
  ASSERT_EQ(::chdir("game"), 0);
  platform::createFolder("patcher");
  extractGrfPatch("patch.grf");
  const std::string log = readFile("patcher/error.log");
  ASSERT_EQ(::chdir(".."), 0);
  EXPECT_EQ(readFile("game/ok.txt"), "fine");
  EXPECT_FALSE(platform::pathExists("outside.txt"));
  EXPECT_FALSE(platform::pathExists("outside2.txt"));
  EXPECT_FALSE(platform::pathExists("outside3.txt"));
  std::string expected;
  for (const std::string &name : unsafe)
    expected +=
        "Failed to extract " + name + " [code: 1, name leaves the game folder: Bad arguments passed to function.]\r\n";
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(front.messageBoxes().empty());
}

TEST_F(GrfExtractionTest, FailedEntryIsRetriedThenLogged) {
  // Folders are made only at backslashes, so this entry's folder is missing.
  writeFile("patch.grf", buildArchive({fileItem("nofolder/x\xE9.txt", "x"), fileItem("b.txt", "b")}));
  extractGrfPatch("patch.grf");
  EXPECT_EQ(readFile("b.txt"), "b");
  // The retry's name went through the 8-bit text: the lone byte 0xE9 became '?'.
  EXPECT_EQ(errorLog(), "Failed to extract nofolder/x?.txt [code: 7, fopen: No such file or directory]\r\n");
}

TEST_F(GrfExtractionTest, ArchiveThatCannotBeOpened) {
  writeFile("patch.grf", "not a GRF archive, though long enough for a header");
  extractGrfPatch("patch.grf");
  ASSERT_EQ(front.messageBoxes().size(), 1u);
  EXPECT_EQ(front.messageBoxes()[0].text, "grflib failure message: grf_callback_open: Not a valid archive.");
  extractGrfPatch("missing.grf");
  EXPECT_EQ(front.messageBoxes()[1].text.rfind("grflib failure message: fopen: ", 0), 0u);
}

TEST_F(GrfExtractionTest, CodePagePass) {
  EXPECT_EQ(passThroughCodePage("plain\\name.txt"), "plain\\name.txt");
  EXPECT_EQ(passThroughCodePage("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(passThroughCodePage("\xB8\xCA.txt"), "??.txt");
  EXPECT_EQ(passThroughCodePage(std::string(300, 'n')).size(), 255u);
}

} // namespace
