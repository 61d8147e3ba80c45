/*
 * Gives tests a front end that records calls under one mutex, and a fixture that runs a test
 * inside its own temporary folder. Code under test may report from several threads; the getters
 * return copies taken under the same lock. SetUp saves the working folder, moves into the new one
 * and then installs the recorder, and TearDown undoes this. The file helpers work in binary, so
 * bytes pass through unchanged.
 */
#include "support/test_support.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace testing_support {

namespace fs = std::filesystem;

void RecordingFrontEnd::showStatusText(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.push_back(text);
}

MessageAnswer RecordingFrontEnd::showMessageBox(const MessageBoxRequest &request) {
  std::lock_guard<std::mutex> lock(mutex_);
  boxes_.push_back(request);
  return answer;
}

void RecordingFrontEnd::setProgressColours(Rgb, Rgb) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.push_back("colours");
}

void RecordingFrontEnd::setProgressRange(int low, int high) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.push_back("range " + std::to_string(low) + " " + std::to_string(high));
}

void RecordingFrontEnd::setProgressPosition(int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.push_back("pos " + std::to_string(position));
}

void RecordingFrontEnd::playGuideScene(int event) {
  std::lock_guard<std::mutex> lock(mutex_);
  guide_.push_back(event);
}

// Leaves by throwing FatalEnd with the text of the newest message box, or an empty text if none
// was shown. The text is copied under the lock, which is released before the throw.
void RecordingFrontEnd::endProcess(int exitCode) {
  std::string last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!boxes_.empty()) last = boxes_.back().text;
  }
  throw FatalEnd{exitCode, last};
}

std::vector<std::string> RecordingFrontEnd::statusTexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}
std::vector<MessageBoxRequest> RecordingFrontEnd::messageBoxes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boxes_;
}
std::vector<int> RecordingFrontEnd::guideEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return guide_;
}
std::vector<std::string> RecordingFrontEnd::progressEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

void TempFolderTest::SetUp() {
  previous_ = fs::current_path().string();
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  // Parameterised tests have slashes in their names, which would split the path: "A/B-x/0" becomes
  // "A_B-x_0".
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  // A new folder of a random name, made by this test alone.
  std::random_device seed;
  std::mt19937_64 random(seed());
  // create_directory returns false for a name already taken, so the loop draws another number
  // instead of sharing a folder.
  for (int attempt = 0; attempt < 100 && folder_.empty(); ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("pelora-" + name + "-" + std::to_string(random() % 1000000000));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) folder_ = candidate.string();
  }
  ASSERT_FALSE(folder_.empty()) << "no temporary folder in " << fs::temp_directory_path();
  fs::current_path(folder_);
  setFrontEnd(&front);
}

void TempFolderTest::TearDown() {
  // Let go of the opened folder before leaving and deleting it.
  game_.reset();
  setFrontEnd(nullptr);
  fs::current_path(previous_);
  std::error_code ec;
  // The folder stays only when the test failed and the variable is set.
  if (!HasFailure() || std::getenv("PELORA_KEEP_TEST_FOLDERS") == nullptr) fs::remove_all(folder_, ec);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &content) {
  const fs::path p(path);
  // A bare name such as "a.txt" has no parent folder to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string fixturePath(const std::string &name) { return std::string(PELORA_FIXTURES_DIR) + "/" + name; }

std::string binPath(const std::string &name) { return std::string(PELORA_BIN_DIR) + "/" + name; }

} // namespace testing_support
