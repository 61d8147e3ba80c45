#include "app/start_program.h"
#include "platform/process_launch.h"
#include "support/test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

void writeScript(const std::string &path, const std::string &body) {
  writeFile(path, "#!/bin/sh\n" + body);
  // Replaces the permissions with read, write and execute for the owner; without the execute bit
  // the script could not be started.
  fs::permissions(path, fs::perms::owner_all);
}

// Waits for a started program to leave its mark, then reaps it.
std::string waitForFile(const std::string &path) {
  // Gives up after 100 waits of 50 ms, about five seconds. The file may exist before its text
  // does, since the shell creates it before running the command.
  for (int i = 0; i < 100 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int status;
  // Blocks until no child is left, so the script has finished writing when the file is read.
  while (::waitpid(-1, &status, 0) > 0) {
  }
  return fs::exists(path) ? readFile(path) : "";
}

} // namespace

class StartProgramTest : public TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directory("patcher");
    fs::create_directory("tools");
    const char *path = std::getenv("PATH");
    // An unset PATH is remembered as empty, as a null pointer must not go into a std::string.
    savedPath_ = path ? path : "";
    setPath(folder() + "/tools:/usr/bin:/bin");
  }
  void TearDown() override {
    setPath(savedPath_);
    TempFolderTest::TearDown();
  }
  void setPath(const std::string &p) { ::setenv("PATH", p.c_str(), 1); }

private:
  std::string savedPath_;
};

TEST_F(StartProgramTest, StartsTheProgramInTheGameFolder) {
  writeScript("dProtect.exe", "pwd > started.txt\n");
  EXPECT_EQ(startProgram("dProtect.exe"), 1);
  EXPECT_EQ(waitForFile("started.txt"), fs::current_path().string() + "\n");
  EXPECT_TRUE(front.messageBoxes().empty());
}

TEST_F(StartProgramTest, MissingProgramIsReportedAndLoggedNotLookedUpOnThePath) {
  // A program of that name on the search path is never taken.
  writeScript("tools/dProtect.exe", "touch started.txt\n");
  EXPECT_EQ(startProgram("dProtect.exe"), 0);
  ASSERT_EQ(front.messageBoxes().size(), 1u);
  EXPECT_EQ(front.messageBoxes()[0].text, "Failed to launch application: dProtect.exe");
  EXPECT_EQ(front.messageBoxes()[0].caption, "Error");
  EXPECT_EQ(readFile("patcher/error.log"), "Failed to launch application: dProtect.exe\r\n");
  // Gives a wrongly started script time to leave its file; checking at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists("started.txt"));
}

TEST_F(StartProgramTest, WindowsExecutableGoesThroughWine) {
  // The length 5 is needed because the bytes include a zero, where a plain C string would end. The
  // file gets no execute permission, and the launch through Wine still has to work.
  writeFile("dProtect.exe", std::string("MZ\x90\0\x03", 5) + std::string(60, '\0'));
  writeScript("tools/wine", "echo \"$@\" > wine-args.txt\n");
  EXPECT_EQ(startProgram("dProtect.exe"), 1);
  EXPECT_EQ(waitForFile("wine-args.txt"), fs::current_path().string() + "/dProtect.exe\n");
}

TEST_F(StartProgramTest, WindowsExecutableWithoutWineFails) {
  writeFile("dProtect.exe", "MZ" + std::string(62, '\0'));
  fs::permissions("dProtect.exe", fs::perms::owner_all);
  // A search path without Wine, whether or not this machine has it.
  fs::create_directory("no-wine");
  setPath(folder() + "/no-wine");
  EXPECT_FALSE(platform::launchProgram("dProtect.exe"));
  EXPECT_EQ(errno, ENOEXEC);
  EXPECT_EQ(startProgram("dProtect.exe"), 0);
  // The first line is the usual one; the second says why and what to do.
  const std::string text = front.messageBoxes().at(0).text;
  EXPECT_EQ(text.substr(0, text.find('\n')), "Failed to launch application: dProtect.exe");
  EXPECT_NE(text.find("the game needs Wine"), std::string::npos) << text;
  EXPECT_NE(text.find("apt install wine"), std::string::npos) << text;
  EXPECT_EQ(readFile("patcher/error.log"),
            text.substr(0, text.find('\n')) + "\r\n" + text.substr(text.find('\n') + 1) + "\r\n");
  // A missing program gets no such line.
  EXPECT_EQ(launchFailureHint(ENOENT, "dProtect.exe"), "");
}

TEST_F(StartProgramTest, WineAndItsPrefixFromTheEnvironment) {
  writeFile("dProtect.exe", "MZ" + std::string(62, '\0'));
  writeScript("tools/wine", "echo system > wine-used.txt\n");
  writeScript("tools/wine-staging", "echo \"staging $WINEPREFIX\" > wine-used.txt\n");
  const std::string tools = folder() + "/tools";
  struct Case {
    const char *wine; // WINE, or nullptr for unset
    bool starts;
    const char *used; // what the Wine that ran wrote
  };
  const Case cases[] = {
      {nullptr, true, "system\n"},
      {"", true, "system\n"},
      {"wine-staging", true, "staging /prefixes/game\n"}, // a name on the search path
      {"ABS", true, "staging /prefixes/game\n"},          // an absolute path
      {"tools/wine-staging", false, ""},                  // relative to the game folder: refused
      {"/nowhere/wine", false, ""},
  };
  ::setenv("WINEPREFIX", "/prefixes/game", 1);
  for (const Case &c : cases) {
    // A file left by the previous case would satisfy waitForFile at once and hide a failed start.
    fs::remove("wine-used.txt");
    const size_t boxesBefore = front.messageBoxes().size();
    if (!c.wine)
      ::unsetenv("WINE");
    else
      ::setenv("WINE", std::string(c.wine) == "ABS" ? (tools + "/wine-staging").c_str() : c.wine, 1);
    EXPECT_EQ(startProgram("dProtect.exe"), c.starts ? 1 : 0) << (c.wine ? c.wine : "unset");
    if (c.starts) {
      EXPECT_EQ(waitForFile("wine-used.txt"), c.used) << (c.wine ? c.wine : "unset");
    } else {
      ASSERT_EQ(front.messageBoxes().size(), boxesBefore + 1);
      const std::string text = front.messageBoxes().back().text;
      // c.wine is not null here, because the case with WINE unset is one that starts.
      EXPECT_NE(text.find(std::string("WINE names \"") + c.wine), std::string::npos) << text;
    }
  }
  ::unsetenv("WINE");
  ::unsetenv("WINEPREFIX");
}

TEST_F(StartProgramTest, LaunchArgumentsAndFailures) {
  const std::string here = fs::current_path().string();
  fs::create_directory("game");
  writeFile("game/dProtect.exe", "MZ");
  // The text does not begin with "MZ", so launchArguments leaves Wine out even when it is given
  // one.
  writeFile("notes.txt", "not a program");
  EXPECT_EQ(platform::launchArguments("game\\dProtect.exe", std::string("/usr/bin/wine")),
            (std::vector<std::string>{"/usr/bin/wine", here + "/game/dProtect.exe"}));
  EXPECT_EQ(platform::launchArguments("game\\dProtect.exe", std::nullopt),
            (std::vector<std::string>{here + "/game/dProtect.exe"}));
  EXPECT_EQ(platform::launchArguments("notes.txt", std::string("/usr/bin/wine")),
            (std::vector<std::string>{here + "/notes.txt"}));
  // A file that may not be run, and a folder.
  EXPECT_FALSE(platform::launchProgram("notes.txt"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(platform::launchProgram("game"));
  EXPECT_EQ(errno, EACCES);
  // Wine is not taken from a relative search path entry (the game folder).
  writeScript("wine", "true\n");
  // Both entries are relative, and an executable named wine lies in the current folder, so finding
  // nothing shows that the entry was refused.
  setPath(".:tools");
  EXPECT_FALSE(platform::findWine());
}
