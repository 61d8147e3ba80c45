/*
 * Implements the recording front end, the per-test folder, whole-file reads and writes, and a
 * runner for child programs. RecordingFrontEnd collects calls in vectors behind one mutex, and its
 * getters return copies, so a test can look while other threads still report. TempFolderTest
 * installs that front end and enters the new folder in SetUp, and undoes both in TearDown.
 * runCommand is independent of them and returns a child's exit code with both its outputs.
 */
#include "support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace fs = std::filesystem;

void RecordingFrontEnd::showStatusText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.push_back(text);
}

MessageAnswer RecordingFrontEnd::showMessageBox(const MessageBoxRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  boxes_.push_back(request);
  return answer;
}

// Records that the call came, not which colours it had.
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

// Throwing keeps the [[noreturn]] promise without ending the test process. The message is the text
// of the last box shown, or "" when there was none; PatchRunFixture::runFatal() returns it.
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
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  // The name of a parameterised test contains '/', which would split the path into a folder that
  // does not exist.
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  std::string pattern = (fs::temp_directory_path() / ("pelora-" + name + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so afterwards pattern holds the real folder name.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  fs::current_path(folder_);
  setFrontEnd(&front);
}

// The front end is a member of the test and dies with it, so it is uninstalled first. The working
// folder is left before it is removed.
void TempFolderTest::TearDown() {
  setFrontEnd(nullptr);
  fs::current_path(previous_);
  std::error_code ec;
  // The folder stays only when the test failed and the variable is set, even to an empty value.
  // Errors in removing it go to ec and are ignored.
  if (!HasFailure() || std::getenv("PELORA_KEEP_TEST_FOLDERS") == nullptr) fs::remove_all(folder_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
  const fs::path p(path);
  // ofstream creates a file but not its folders, so missing parents are made first.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string fixturePath(const std::string& name) { return std::string(PELORA_FIXTURES_DIR) + "/" + name; }

std::string binPath(const std::string& name) { return std::string(PELORA_BIN_DIR) + "/" + name; }

// argv[0] must be the program's path, because execv does not search PATH. Status -1 means no
// pipes, 127 can mean that execv failed. SIGPIPE stays ignored in the whole test process, so
// writing to a child that has closed its input gives an error instead of ending the test.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& stdinText) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) return {-1, "", "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A write end of its own input left open in the child would keep it from ever seeing end of
    // input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed standard input and drain both outputs together, so neither pipe fills up.
  size_t written = 0;
  if (stdinText.empty()) ::close(in[1]);
  std::string outText, errText;
  // poll skips an entry with a negative descriptor; that is how a finished pipe, or an empty
  // input, drops out.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {stdinText.empty() ? -1 : in[1], POLLOUT, 0}};
  int open = 2;
  while (open > 0 || fds[2].fd >= 0) {
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A child that exits without more output may raise POLLHUP alone; read then returns 0 and
      // the pipe is closed here.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[65536];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? outText : errText).append(buf, static_cast<size_t>(n));
        }
      }
    }
    // POLLERR comes once the child has closed its standard input. The write then fails and feeding
    // stops, but the command still counts by its own exit status.
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(fds[2].fd, stdinText.data() + written, stdinText.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == stdinText.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by SIGKILL, signal 9, gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, outText, errText};
}

} // namespace testing_support
