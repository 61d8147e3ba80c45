// A patch run's file-system calls, recorded with strace and replayed by
// crash_model.py under a power-cut model (data since a file's last flush may
// be lost; entries since a folder's last flush may be missing, each folder on
// its own): no cut may leave patcher.file holding the new number while the
// game folder is not what the run made of it, nor the main archive missing,
// or replaced while its data or its backup may be lost. The run unpacks a RAR
// folder patch into new subfolders and over a file in a subfolder, a GRF
// folder patch, merges GRF patches into the main archive with a backup, and
// deletes a folder and a file, and adds a RAR patch to the VFS archive (the
// Classic build: a RAR patch as loose files instead of the GRF folder patch
// and the VFS patch). The same run with its folder or file
// flushes dropped (a preloaded library) must show violations, so that the
// replay is seen to catch them.
#include "grf/grf_read_back.h"
#include "rar4_store_writer.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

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

struct Case {
  friend void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }
  const char *name;
  bool classic;
  const char *dropSync; // PELORA_DROP_SYNC for the run: "" keeps every flush
  bool violations;
};

class PowerCutTest : public testing_support::TempFolderTest, public ::testing::WithParamInterface<Case> {
protected:
  bool classic() const { return GetParam().classic; }
  std::string main() const { return classic() ? "3DDATA.vfs" : "data.grf"; }

  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories("srv/downloads");
    server.reset(new testing_support::HttpTestServer(folder() + "/srv"));
    publish("p1.grf", grfOf({{"data\\a.txt", noise(64 << 10, 1)}, {"data\\c.bin", noise(96 << 10, 2)}}));
    publish("p2.gpf", grfOf({{"data\\b.txt", "b from p2"}}));
    publish("g1.grf", grfOf({{"gamefiles\\g.bin", noise(80 << 10, 4)}, {"keep.txt", "keep, replaced"}}));
    Rar4StoreWriter rar(folder() + "/srv/downloads/r1.rar");
    rar.addFolder("maps");
    rar.addFile("maps\\m.txt", "new map");
    rar.addFile("sub\\deep\\f.txt", "deep");
    rar.addFile("sub\\deep\\big.bin", noise(128 << 10, 5));
    // Enough files for flushes in the background while the patch is unpacked.
    for (int i = 0; i < 40; ++i)
      rar.addFile("many\\f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    ASSERT_TRUE(rar.finish());
    Rar4StoreWriter vfs(folder() + "/srv/downloads/v1.rar");
    vfs.addFile("3DDATA\\STB\\LIST.STB", noise(40 << 10, 9));
    ASSERT_TRUE(vfs.finish());
    Rar4StoreWriter loose(folder() + "/srv/downloads/l1.rar");
    loose.addFile("data\\l.txt", "loose");
    loose.addFile("maps\\l.bin", noise(32 << 10, 8));
    ASSERT_TRUE(loose.finish());
    if (classic())
      publish("patchlist.txt", "1 GRF p1.grf\n2 FLD r1.rar\n3 GRF l1.rar\n4 FLD old\\data\\*\n5 FLD stale.txt*\n"
                               "6 GRF p2.gpf\n");
    else
      publish("patchlist1.txt", "1 GRF p1.grf\n2 FLD r1.rar\n3 FLD g1.grf\n4 FLD old\\data\\*\n5 FLD stale.txt*\n"
                                "6 GRF p2.gpf\n7 VFS v1.rar\n");
    fs::create_directories("game/patcher");
    writeFile("game/" + main(), grfOf({{"data\\a.txt", "old a"}, {"data\\b.txt", "old b"}}));
    writeFile("game/keep.txt", "keep");
    writeFile("game/maps/m.txt", "old map");
    writeFile("game/old/data/x.txt", "to be deleted");
    writeFile("game/stale.txt", "stale");
    // The full build's VFS archive, which the VFS patch adds to.
    if (!classic()) {
      ASSERT_EQ(testing_support::runCommand({binPath("pelora-vfs"), "create", "game/data.idx", "3DDATA.VFS"}).status,
                0);
    }
  }
  void TearDown() override {
    server.reset();
    TempFolderTest::TearDown();
  }

  void publish(const std::string &name, const std::string &content) { writeFile("srv/downloads/" + name, content); }

  std::unique_ptr<testing_support::HttpTestServer> server;
};

TEST_P(PowerCutTest, NoCutLeavesPatcherFileAheadOfTheGameFolder) {
  std::vector<std::string> args = {"/usr/bin/env", std::string("PELORA_DROP_SYNC=") + GetParam().dropSync,
                                   "python3",      PELORA_CRASH_MODEL,
                                   "--game",       folder() + "/game",
                                   "--main",       main(),
                                   "--backup",     "patcher/vfs.bak",
                                   "--ignore",     "patcher/tmp/",
                                   "--ignore",     "patcher/resume/",
                                   "--ignore",     "patcher/run.lock",
                                   "--preload",    PELORA_DROP_SYNC_LIB,
                                   "--",           binPath("pelora-patch"),
                                   "--dir",        folder() + "/game",
                                   "--server",     server->url()};
  if (classic())
    args.push_back("--classic");
  else
    args.insert(args.end(), {"--main-archive", "data.grf"});
  const auto replay = testing_support::runCommand(args);
  // The run itself did its work.
  ASSERT_EQ(readFile("game/patcher.file"), classic() ? "6" : "7") << replay.out << replay.err;
  EXPECT_EQ(readFile("game/maps/m.txt"), "new map");
  EXPECT_EQ(readFile("game/sub/deep/f.txt"), "deep");
  EXPECT_FALSE(fs::exists("game/old/data"));
  EXPECT_FALSE(fs::exists("game/stale.txt"));
  EXPECT_EQ(contentsOf("game/" + main()).at("data\\b.txt"), "b from p2");
  EXPECT_EQ(contentsOf("game/patcher/vfs.bak").at("data\\b.txt"), "old b");
  if (!classic()) {
    const auto listed = testing_support::runCommand({binPath("pelora-vfs"), "list", "game/data.idx"});
    EXPECT_NE(listed.out.find("3DDATA\\STB\\LIST.STB\t40960"), std::string::npos) << listed.out << listed.err;
  }
  if (GetParam().violations) {
    EXPECT_EQ(replay.status, 1) << replay.out << replay.err;
    EXPECT_NE(replay.out.find("violation: "), std::string::npos) << replay.out;
  } else {
    EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
    EXPECT_NE(replay.out.find("\n0 violations"), std::string::npos) << replay.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, PowerCutTest,
                         ::testing::Values(Case{"Pelora", false, "", false},
                                           Case{"PeloraWithoutFolderFlushes", false, "folders", true},
                                           Case{"PeloraWithoutFileFlushes", false, "files", true},
                                           Case{"Classic", true, "", false},
                                           Case{"ClassicWithoutFolderFlushes", true, "folders", true}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
