// A patch run killed (SIGKILL) at random moments: each time the next full
// run must end in the tree a clean run leaves, with nothing half-written and
// no leftover anywhere in the game folder. The run merges GRF patches into
// data.grf, unpacks a RAR and a GRF folder patch, deletes a folder and a
// file, and drops a name from the main archive. The Classic build's run does
// the same into 3DDATA.vfs, with a RAR patch unpacked as loose files for the
// repack instead of the GRF folder patch.
//
// PELORA_KILL_SEED picks the moments (printed when a trial fails);
// PELORA_KILL_TRIALS the number of trials (50 by default).
#include "grf/grf_read_back.h"
#include "platform/file_ops.h"
#include "rar4_store_writer.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using grf_test::contentsOf;
using grf_test::grfOf;
using testing_support::binPath;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char &c : out)
    c = static_cast<char>(random());
  return out;
}

// Short files as they are, longer ones by size and hash (readable diffs).
std::string summary(const std::string &content) {
  if (content.size() <= 40) return "\"" + content + "\"";
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : content)
    hash = (hash ^ c) * 1099511628211ull;
  return std::to_string(content.size()) + " bytes, hash " + std::to_string(hash);
}

// Every entry below ROOT, links and folders as such (never followed), with
// the contents of files; the main archive (MAIN) by its entries, the backup
// apart.
std::map<std::string, std::string> treeOf(const std::string &root, const std::string &main) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status))
      tree[rel] = "<link " + fs::read_symlink(it->path()).string() + ">";
    else if (fs::is_directory(status))
      tree[rel] = "<folder>";
    else if (rel == main || rel == "patcher/vfs.bak")
      tree[rel] = "<archive>";
    else
      tree[rel] = summary(readFile(it->path().string()));
  }
  return tree;
}

// Starts pelora-patch in the background, its output thrown away.
pid_t startRun(const std::vector<std::string> &argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The parameter: the Classic build's rules.
class RunKillTest : public testing_support::TempFolderTest, public ::testing::WithParamInterface<bool> {
protected:
  bool classic() const { return GetParam(); }
  std::string main() const { return classic() ? "3DDATA.vfs" : "data.grf"; }

  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories("srv/downloads");
    server.reset(new testing_support::HttpTestServer(folder() + "/srv"));
    publishPatches();
    makeStartTree("start");
  }
  void TearDown() override {
    server.reset();
    TempFolderTest::TearDown();
  }

  void publish(const std::string &name, const std::string &content) { writeFile("srv/downloads/" + name, content); }

  void publishPatches() {
    publish("p1.grf", grfOf({{"data\\a.txt", noise(1 << 20, 1)}, {"data\\c.bin", noise(2 << 20, 2)}}));
    publish("p2.gpf", grfOf({{"data\\b.txt", "b from p2"}, {"data\\c.bin", noise(1 << 20, 3)}}));
    publish(
        "g1.grf",
        grfOf({{"gamefiles\\g.bin", noise(2 << 20, 4)}, {"gamefiles\\h.txt", "h"}, {"keep.txt", "keep, replaced"}}));
    Rar4StoreWriter rar(folder() + "/srv/downloads/r1.rar");
    rar.addFolder("maps");
    rar.addFile("maps\\m.txt", "new map");
    rar.addFile("maps\\big.bin", noise(3 << 20, 5));
    rar.addFile("sub\\deep\\f.txt", "deep");
    ASSERT_TRUE(rar.finish());
    Rar4StoreWriter loose(folder() + "/srv/downloads/l1.rar");
    loose.addFile("data\\l.txt", "loose");
    loose.addFile("maps\\l.bin", noise(2 << 20, 8));
    ASSERT_TRUE(loose.finish());
    // The Classic rules take VFS for GRF and GRF as the kind of RAR patches unpacked for the repack.
    if (classic())
      publish("patchlist.txt", "1 GRF p1.grf\n2 FLD r1.rar\n3 GRF l1.rar\n4 FLD old\\data\\*\n5 FLD stale.txt*\n"
                               "6 GRF p2.gpf\n7 VFS data\\d.txt*\n");
    else
      publish("patchlist1.txt", "1 GRF p1.grf\n2 FLD r1.rar\n3 FLD g1.grf\n4 FLD old\\data\\*\n5 FLD stale.txt*\n"
                                "6 GRF p2.gpf\n7 GRF data\\d.txt*\n");
  }

  void makeStartTree(const std::string &at) {
    fs::create_directories(at + "/patcher");
    writeFile(at + "/" + main(), grfOf({{"data\\a.txt", noise(1 << 20, 6)},
                                        {"data\\b.txt", "old b"},
                                        {"data\\d.txt", noise(512 << 10, 7)},
                                        {"data\\e.txt", "e stays"}}));
    writeFile(at + "/keep.txt", "keep");
    writeFile(at + "/maps/m.txt", "old map");
    writeFile(at + "/old/data/x.txt", "to be deleted");
    writeFile(at + "/stale.txt", "stale");
  }

  // A fresh copy of the start tree at GAME.
  void resetGame(const std::string &game) {
    fs::remove_all(game);
    fs::copy("start", game, fs::copy_options::recursive);
  }

  std::vector<std::string> runArgs(const std::string &game) const {
    std::vector<std::string> args = {binPath("pelora-patch"), "--dir", folder() + "/" + game, "--server",
                                     server->url()};
    if (classic())
      args.push_back("--classic");
    else
      args.insert(args.end(), {"--main-archive", "data.grf"});
    return args;
  }

  std::unique_ptr<testing_support::HttpTestServer> server;
};

INSTANTIATE_TEST_SUITE_P(Builds, RunKillTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Classic" : "Pelora"; });

TEST_P(RunKillTest, EveryKilledRunIsCompletedByTheNext) {
  // The clean run: its tree, and how long it takes (the moments are chosen in it).
  resetGame("clean");
  const auto begin = std::chrono::steady_clock::now();
  const auto clean = testing_support::runCommand(runArgs("clean"));
  const auto cleanTime =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_EQ(readFile("clean/patcher.file"), "7");
  const auto cleanTree = treeOf("clean", main());
  const auto cleanMain = contentsOf("clean/" + main());
  const auto startMain = contentsOf("start/" + main());
  ASSERT_EQ(cleanMain.count("data\\d.txt"), 0u);
  ASSERT_EQ(cleanMain.at("data\\b.txt"), "b from p2");
  if (classic()) {
    ASSERT_EQ(cleanMain.at("patcher\\data\\l.txt"), "loose");
  }

  const char *seedText = std::getenv("PELORA_KILL_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device()();
  const char *trialsText = std::getenv("PELORA_KILL_TRIALS");
  const int trials = trialsText ? std::atoi(trialsText) : 50;
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> moment(0, cleanTime * 11 / 10);

  int held = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const long long at = moment(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + ", killed after " +
                 std::to_string(at) + " us of " + std::to_string(cleanTime));
    resetGame("game");
    const pid_t pid = startRun(runArgs("game"));
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    ::kill(pid, SIGKILL);
    waitFor(pid);

    const auto next = testing_support::runCommand(runArgs("game"));
    EXPECT_EQ(next.status, 0) << next.err;
    const auto tree = treeOf("game", main());
    for (const auto &[path, what] : tree) {
      const auto it = cleanTree.find(path);
      if (it == cleanTree.end())
        ADD_FAILURE() << "left over: " << path << " (" << what << ")";
      else if (it->second != what)
        ADD_FAILURE() << path << " is " << what << ", not " << it->second;
    }
    for (const auto &[path, what] : cleanTree)
      if (!tree.count(path)) ADD_FAILURE() << "missing: " << path << " (" << what << ")";
    EXPECT_EQ(contentsOf("game/" + main()), cleanMain);
    // The backup is the main archive before the run that replaced it: the
    // start's, or the killed run's output when that run had got that far.
    const auto backup = contentsOf("game/patcher/vfs.bak");
    EXPECT_TRUE(backup == startMain || backup == cleanMain);
    if (!HasFailure()) ++held;
    if (HasFailure()) break; // the first failing trial tells it all
  }
  EXPECT_EQ(held, trials);
}

} // namespace
