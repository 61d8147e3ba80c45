// One patch run per game folder, and the run's temporary folder emptied at
// every start: pelora-patch processes against a loopback server.
#include "patch/run_lock.h"

#include "patch/patch_run.h"
#include "platform/file_ops.h"
#include "support/http_test_server.h"
#include "support/patch_run_fixture.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::binPath;
using testing_support::HttpFault;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

namespace {

// A program running in the background, its output to files; killed and
// reaped when it goes out of scope.
class Background {
public:
  Background(const std::vector<std::string> &argv, const std::string &outPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char *> args;
      for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The exit status, or none when the program is still running after SECONDS
  // (it is then killed when this goes out of scope).
  std::optional<int> waitFor(int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

private:
  pid_t pid_ = -1;
};

// Every file and folder below ROOT with its contents ("" for folders).
std::map<std::string, std::string> treeOf(const std::string &root) {
  std::map<std::string, std::string> tree;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    tree[rel] = e.is_regular_file() ? readFile(e.path().string()) : "";
  }
  return tree;
}

class RunLockTest : public testing_support::PatchRunFixture {
protected:
  std::vector<std::string> patchArgs() const {
    return {binPath("pelora-patch"), "--classic", "--dir", folder() + "/game", "--server", server->url()};
  }
  bool waitForRequest(const std::string &request) {
    for (int i = 0; i < 500; ++i) {
      for (const std::string &r : server->requests())
        if (r == request) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(RunLockTest, ASecondRunInTheFolderEndsWithoutTouchingIt) {
  // The first run hangs in its download, holding the lock.
  publish("patchlist.txt", "1 FLD big.rar\n");
  publish("big.rar", std::string(100000, 'r'));
  server->setFault("/downloads/big.rar", HttpFault::Stall, 1000);
  writeFile("3DDATA/STB/LIST.STB", "the game's table");
  Background first(patchArgs(), folder() + "/first.out");
  ASSERT_TRUE(waitForRequest("GET /downloads/big.rar"));
  writeFile("patcher/error.log", "the first run's log");
  const auto before = treeOf(".");
  const auto requests = server->requests().size();

  // A second pelora-patch, and a run in this process (the launcher's road).
  const auto second = runCommand(patchArgs());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "pelora-patch: A patch run is already working in this folder.\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(run(), PatchRunEnd::Failed);
  ASSERT_EQ(front.messageBoxes().size(), 1u);
  EXPECT_EQ(front.messageBoxes()[0].text, "A patch run is already working in this folder.");
  EXPECT_EQ(treeOf("."), before);
  EXPECT_EQ(server->requests().size(), requests);

  // Once the first has ended, the next run takes the lock.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 1);
  publish("patchlist.txt", "");
  const auto third = runCommand(patchArgs());
  EXPECT_EQ(third.status, 0) << third.err;
}

TEST_F(RunLockTest, ALockHeldInThisProcessIsTakenAgain) {
  publishList("");
  RunLock held;
  ASSERT_EQ(held.acquire(), RunLockResult::Held);
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_TRUE(held.held());
  // ... and another process still finds it taken.
  publish("patchlist.txt", "");
  EXPECT_EQ(runCommand(patchArgs()).status, 1);
  held.release();
  EXPECT_EQ(runCommand(patchArgs()).status, 0);
}

// A lock file that is no regular file refuses every run, naming it: it is
// never followed, never waited on and never taken as "go on unlocked" (a
// folder or a link there let two runs work at once, a FIFO blocked every run
// in its open).
TEST_F(RunLockTest, ALockFileThatIsNoRegularFileRefusesTheRun) {
  publish("patchlist.txt", "1 FLD gone.txt*\n");
  publishList("1 FLD gone.txt*\n");
  writeFile(folder() + "/outside.txt", "outside");
  const std::string lock = folder() + "/game/patcher/run.lock";
  const struct {
    const char *name;
    void (*plant)(const std::string &lock, const std::string &outside);
    std::string why;
  } plants[] = {
      {"a folder", [](const std::string &l, const std::string &) { fs::create_directory(l); }, "it is a folder"},
      {"a link to a file",
       [](const std::string &l, const std::string &o) { fs::create_symlink(o + "/outside.txt", l); },
       "it is a symbolic link"},
      {"a dangling link", [](const std::string &l, const std::string &o) { fs::create_symlink(o + "/nowhere", l); },
       "it is a symbolic link"},
      {"a FIFO", [](const std::string &l, const std::string &) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); },
       "it is not a regular file"},
  };
  for (const auto &plant : plants) {
    SCOPED_TRACE(plant.name);
    fs::remove_all(lock);
    writeFile("gone.txt", "still here");
    plant.plant(lock, folder());
    const std::string message =
        "Cannot lock " + lock + ": " + plant.why + ". Remove it, so that patch runs can lock the folder again.";
    Background tool(patchArgs(), folder() + "/tool.out");
    EXPECT_EQ(tool.waitFor(20), std::optional<int>(2));
    EXPECT_EQ(readFile(folder() + "/tool.out"), "pelora-patch: " + message + "\n");
    const std::size_t boxes = front.messageBoxes().size();
    EXPECT_EQ(run(), PatchRunEnd::Failed);
    ASSERT_EQ(front.messageBoxes().size(), boxes + 1);
    EXPECT_EQ(front.messageBoxes().back().text, message);
    EXPECT_EQ(readFile("gone.txt"), "still here");
    EXPECT_EQ(readFile(folder() + "/outside.txt"), "outside");
    EXPECT_TRUE(server->requests().empty());
  }
}

// What a killed run leaves in "patcher\tmp" goes at the next start, links
// removed and never followed; so do a repacked archive that never took the
// main archive's place and the files unpacked for a repack. The partial
// downloads in "patcher\resume" stay.
TEST_F(RunLockTest, TheTemporaryFolderIsEmptiedAtEveryStart) {
  // A run that fails on a missing patch: a completed run would remove the
  // partial downloads at its end.
  publish("patchlist.txt", "1 FLD missing.rar\n");
  writeFile(folder() + "/outside/keep.txt", "outside");
  const struct {
    const char *name;
    void (*plant)(const std::string &outside);
  } leftovers[] = {
      {"files and folders",
       [](const std::string &) {
         writeFile("patcher/tmp/item-1a2b3c", std::string(4096, 'x'));
         writeFile("patcher/tmp/deep/er/part", "p");
       }},
      {"a link to a folder outside",
       [](const std::string &outside) { fs::create_directory_symlink(outside, "patcher/tmp/out"); }},
      {"the folder itself a link outside",
       [](const std::string &outside) {
         fs::remove_all("patcher/tmp");
         fs::create_directory_symlink(outside, "patcher/tmp");
       }},
      {"the folder itself a file",
       [](const std::string &) {
         fs::remove_all("patcher/tmp");
         writeFile("patcher/tmp", "a file");
       }},
      {"a repacked archive and the repack's loose files",
       [](const std::string &) {
         writeFile("patcher/3DDATA.vfs", "a repacked archive");
         writeFile("patcher/data/maps/m.txt", "a loose file");
       }},
  };
  for (const auto &leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    writeFile("patcher/resume/p.rar.part", "partial");
    fs::create_directories("patcher/tmp");
    leftover.plant(folder() + "/outside");
    const auto result = runCommand(patchArgs());
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(readFile("patcher/error.log"), ::testing::HasSubstr("missing.rar: HTTP status 404"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status("patcher/tmp")));
    EXPECT_TRUE(fs::is_empty("patcher/tmp"));
    EXPECT_EQ(readFile("patcher/resume/p.rar.part"), "partial");
    EXPECT_EQ(readFile(folder() + "/outside/keep.txt"), "outside");
    EXPECT_FALSE(fs::exists(fs::symlink_status("patcher/3DDATA.vfs")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("patcher/data")));
  }
}

} // namespace
