#include "app/report.h"
#include "support/test_support.h"

#include <cerrno>
#include <filesystem>

using namespace testing_support;

class ReportTest : public TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    std::filesystem::create_directory("patcher");
  }
};

TEST_F(ReportTest, ErrorLogStoresEveryLineEndAsCrLf) {
  logError("Failed to extract %s [code: %d, %s]\n", "a\\b.txt", 7, "fopen: No such file");
  errno = ENOENT;
  reportError(0, "Failed to load %s\n.", "patcher\\skin_pelora\\bg.bmp");
  EXPECT_EQ(readFile("patcher/error.log"), "Failed to extract a\\b.txt [code: 7, fopen: No such file]\r\n"
                                           "Failed to load patcher\\skin_pelora\\bg.bmp\r\n.\r\n");
  ASSERT_EQ(front.messageBoxes().size(), 1u);
  const MessageBoxRequest box = front.messageBoxes()[0];
  EXPECT_EQ(box.text, "Failed to load patcher\\skin_pelora\\bg.bmp\n.");
  EXPECT_EQ(box.caption, "Error");
  EXPECT_EQ(box.icon, MessageIcon::Error);
  EXPECT_FALSE(box.ownedByMainWindow);
}

TEST_F(ReportTest, PercentSignInAnArgumentIsLoggedAsShown) {
  // The argument itself holds "%s" and "%d". Using the finished text as a format string a second
  // time would read arguments that were not passed.
  reportError(0, "Cannot open %s", "100%s_%d.rar");
  EXPECT_EQ(front.messageBoxes().at(0).text, "Cannot open 100%s_%d.rar");
  EXPECT_EQ(readFile("patcher/error.log"), "Cannot open 100%s_%d.rar\r\n");
}

TEST_F(ReportTest, LongTextsAreCutTo1023CharactersEverywhere) {
  const std::string name(2000, 'n');
  setStatusText("Status: Downloading %s...\r\nInfo:-----\r\nProgress:-----", name.c_str());
  reportError(0, "%s", name.c_str());
  // "Status: Downloading " is 20 characters, so 1003 of the 2000 n's survive and the dots and the
  // other two lines are lost.
  const std::string cut = ("Status: Downloading " + name).substr(0, 1023);
  EXPECT_EQ(front.statusTexts().at(0), cut);
  EXPECT_EQ(front.messageBoxes().at(0).text, name.substr(0, 1023));
  // The cut message still gets its line end in the log.
  EXPECT_EQ(readFile("patcher/error.log"), name.substr(0, 1023) + "\r\n");
}

TEST_F(ReportTest, FatalReportEndsWithTheCallersSystemErrorCode) {
  errno = ENOENT;
  try {
    reportError(1, "Failed to load %s\n.", "x.bmp");
    FAIL() << "a fatal report returned";
  } catch (const FatalEnd &end) {
    EXPECT_EQ(end.exitCode, ENOENT);
  }
  EXPECT_EQ(readFile("patcher/error.log"), "Failed to load x.bmp\r\n.\r\n");
}

TEST_F(ReportTest, WithoutThePatcherFolderNothingIsLogged) {
  std::filesystem::remove_all("patcher");
  logError("lost %d\n", 1);
  reportError(0, "shown but not logged");
  EXPECT_FALSE(std::filesystem::exists("patcher"));
  EXPECT_EQ(front.messageBoxes().size(), 1u);
}

// Before any front end is set (or after it is taken away), a fatal report
// still shows its box on standard error and never ends with status 0.
TEST(NullFrontEndDeathTest, FatalReportWithoutAFrontEndNeverExitsZero) {
  EXPECT_EXIT(
      {
        setFrontEnd(nullptr);
        errno = 0;
        reportError(1, "Failed to allocate memory.");
      },
      ::testing::ExitedWithCode(1), "\\[Error\\] Failed to allocate memory.");
}
