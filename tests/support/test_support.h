#pragma once
// Shared helpers for the tests: a temporary game folder per test, a front end
// that records what the core reports, and small file and process helpers.
#include "app/front_end.h"
#include "platform/guarded_folder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Thrown by RecordingFrontEnd::endProcess, so that a fatal report can be
// observed inside the test process.
struct FatalEnd {
  int exitCode;
  std::string message; // the text of the last message box
};

// Records everything; message boxes answer ANSWER. Thread-safe.
class RecordingFrontEnd : public FrontEnd {
public:
  void showStatusText(const std::string &text) override;
  MessageAnswer showMessageBox(const MessageBoxRequest &request) override;
  void setProgressColours(Rgb bar, Rgb background) override;
  void setProgressRange(int low, int high) override;
  void setProgressPosition(int position) override;
  void playGuideScene(int event) override;
  [[noreturn]] void endProcess(int exitCode) override;

  std::vector<std::string> statusTexts() const;
  std::vector<MessageBoxRequest> messageBoxes() const;
  std::vector<int> guideEvents() const;
  std::vector<std::string> progressEvents() const; // "colours", "range 0 100", "pos 5"
  MessageAnswer answer = MessageAnswer::Ok;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> status_;
  std::vector<MessageBoxRequest> boxes_;
  std::vector<int> guide_;
  std::vector<std::string> progress_;
};

// A test that runs in a fresh temporary folder (the working folder while the
// test runs) with a RecordingFrontEnd installed.
class TempFolderTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  const std::string &folder() const { return folder_; }
  // The test's folder as a run opens its game folder, once per test.
  const platform::GuardedFolder &game() {
    if (!game_) game_.emplace(platform::GuardedFolder::current());
    return *game_;
  }
  RecordingFrontEnd front;

private:
  std::string folder_;
  std::optional<platform::GuardedFolder> game_;
  std::string previous_;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
// The test fixture file NAME below tests/fixtures.
std::string fixturePath(const std::string &name);
// A program built into bin/.
std::string binPath(const std::string &name);

struct CommandResult {
  int status; // exit status, or 128 + signal
  std::string out;
  std::string err;
};
// Runs ARGV (no shell) in the working folder; STDIN_TEXT is its standard input.
CommandResult runCommand(const std::vector<std::string> &argv, const std::string &stdinText = "");

} // namespace testing_support
