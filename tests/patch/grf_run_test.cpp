// GRF patches in a whole patch run over a loopback server: the main archive
// merged with the patches, names dropped, GRF patches unpacked into the game
// folder, and the main archive replaced with a backup.
#include "patch/patch_run.h"

#include "app/patcher_settings.h"
#include "grf/grf_read_back.h"
#include "platform/file_ops.h"
#include "support/patch_run_fixture.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::Contains;
using ::testing::Not;
using testing_support::readFile;
using testing_support::writeFile;

namespace fs = std::filesystem;

namespace {

using grf_test::contentsOf;
using grf_test::grfOf;

class GrfRunTest : public testing_support::PatchRunFixture {
protected:
  void SetUp() override {
    PatchRunFixture::SetUp();
    copyField(settings.mainArchiveName, "data.grf");
  }
};

TEST_F(GrfRunTest, MergesPatchesIntoTheMainArchiveAndKeepsABackup) {
  const std::string oldMain = grfOf({{"data\\a.txt", "old a"}, {"data\\b.txt", "old b"}, {"data\\keep.txt", "keep"}});
  writeFile("data.grf", oldMain);
  writeFile("patcher/vfs.bak", "an older backup");
  publish("p1.grf", grfOf({{"data\\b.txt", "new b"}, {"data\\c.txt", "c from 1"}}));
  publish("p2.gpf", grfOf({{"data\\c.txt", "c from 2"}, {"Data\\B.txt", "case differs"}}));
  publish("loose.grf", grfOf({{"maps\\m.txt", "unpacked"}}));
  publish("patchlist1.txt", "1 GRF p1.grf\n2 grf sub/p2.gpf\n3 GRF data\\a.txt*\n4 FLD loose.grf\n");
  publish("sub/p2.gpf", readFile(folder() + "/srv/downloads/p2.gpf"));

  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(contentsOf("data.grf"), (std::map<std::string, std::string>{{"Data\\B.txt", "case differs"},
                                                                        {"data\\b.txt", "new b"},
                                                                        {"data\\c.txt", "c from 2"},
                                                                        {"data\\keep.txt", "keep"}}));
  EXPECT_EQ(readFile("patcher/vfs.bak"), oldMain);
  EXPECT_EQ(readFile("maps/m.txt"), "unpacked");
  EXPECT_EQ(readFile("patcher.file"), "4");
  for (const char *gone : {"p1.grf", "p2.gpf", "loose.grf", "patcher/3DDATA.vfs", "patcher/data"})
    EXPECT_FALSE(platform::pathExists(gone)) << gone;
  const auto statuses = front.statusTexts();
  EXPECT_THAT(statuses, Contains("Status: Repacking files...\r\nInfo:-----\r\nProgress:-----"));
  EXPECT_THAT(statuses, Contains("Status: Repacking files... / From p1.grf\r\nInfo: data\\b.txt\r\nProgress: 2 of 4"));
}

// Names keep their Windows meaning: the main archive and a patch spelled in
// another case are the files on disk, replaced under their own spelling.
TEST_F(GrfRunTest, TheMainArchiveIsFoundWhateverItsCase) {
  writeFile("DATA.GRF", grfOf({{"data\\a.txt", "old a"}}));
  publish("P1.GRF", grfOf({{"data\\b.txt", "b"}}));
  publish("patchlist1.txt", "1 GRF P1.GRF\n");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(contentsOf("DATA.GRF"),
            (std::map<std::string, std::string>{{"data\\a.txt", "old a"}, {"data\\b.txt", "b"}}));
  std::vector<std::string> top;
  for (const auto &e : fs::directory_iterator("."))
    top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"DATA.GRF", "patcher", "patcher.file"}));
  EXPECT_EQ(contentsOf("patcher/vfs.bak"), (std::map<std::string, std::string>{{"data\\a.txt", "old a"}}));
}

TEST_F(GrfRunTest, WithoutChangesTheMainArchiveStaysAsItWas) {
  const std::string main = grfOf({{"a.txt", "a"}});
  writeFile("data.grf", main);
  publish("p1.grf", grfOf({{"x.txt", "x"}}));
  // A delete of a name nobody has, and a GRF patch unpacked to the folder.
  publish("patchlist1.txt", "1 GRF nothing.txt*\n2 FLD p1.grf\n");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(readFile("data.grf"), main);
  EXPECT_FALSE(platform::pathExists("patcher/vfs.bak"));
  EXPECT_THAT(front.statusTexts(), Not(Contains("Status: Repacking files...\r\nInfo:-----\r\nProgress:-----")));
  EXPECT_THAT(front.statusTexts(),
              Contains("Status: Repack complete, now cleaning workspace...\r\nInfo:-----\r\nProgress:-----"));
}

TEST_F(GrfRunTest, AMainArchiveThatIsNoGrfArchiveIsNeverReplaced) {
  // The full build's default main archive is the game's own VFS archive.
  copyField(settings.mainArchiveName, "3DDATA.VFS");
  writeFile("3DDATA.VFS", "the game's own archive");
  publish("p1.grf", grfOf({{"x.txt", "x"}}));
  publish("patchlist1.txt", "1 GRF p1.grf\n");
  EXPECT_THAT(runFatal(), ::testing::HasSubstr("3DDATA.VFS"));
  EXPECT_EQ(readFile("3DDATA.VFS"), "the game's own archive");
  EXPECT_FALSE(platform::pathExists("patcher.file"));
}

TEST_F(GrfRunTest, AMissingMainArchiveIsCreatedUnlessItHasAGrfName) {
  copyField(settings.mainArchiveName, "3DDATA.vfs");
  publish("p1.grf", grfOf({{"x.txt", "x"}}));
  publish("patchlist1.txt", "1 GRF p1.grf\n");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(contentsOf("3DDATA.vfs"), (std::map<std::string, std::string>{{"x.txt", "x"}}));

  // Under a grf name a missing main archive is an invalid patch.
  copyField(settings.mainArchiveName, "missing.grf");
  ASSERT_TRUE(platform::deleteFile("patcher.file"));
  publish("p1.grf", grfOf({{"x.txt", "x"}}));
  EXPECT_EQ(runFatal(), "Patch has invalid format: missing.grf");
}

TEST_F(GrfRunTest, AnInvalidGrfPatchEndsTheRun) {
  writeFile("data.grf", grfOf({{"a.txt", "a"}}));
  publish("bad.grf", "not an archive at all, but long enough to hold a header...");
  publish("patchlist1.txt", "1 GRF bad.grf\n");
  EXPECT_EQ(runFatal(), "Patch has invalid format: bad.grf");
  EXPECT_FALSE(platform::pathExists("patcher.file"));
}

// A folder-kind GRF patch that is no archive (an HTML page with a 200) ends
// the run unrecorded and is fetched again by the next start.
TEST_F(GrfRunTest, AFolderGrfPatchThatIsNoArchiveIsFetchedAgain) {
  writeFile("data.grf", grfOf({{"a.txt", "a"}}));
  writeFile("patcher.file", "3");
  publish("loose.grf", "<html><body>Maintenance, come back later. Long enough for a header.</body></html>");
  publish("patchlist1.txt", "4 FLD loose.grf\n");
  EXPECT_EQ(runFatal(), "Fatal error loose.grf");
  EXPECT_EQ(readFile("patcher.file"), "3");
  EXPECT_FALSE(platform::pathExists("loose.grf"));

  publish("loose.grf", grfOf({{"maps\\m.txt", "unpacked"}}));
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(readFile("maps/m.txt"), "unpacked");
  EXPECT_EQ(readFile("patcher.file"), "4");
}

TEST_F(GrfRunTest, PeloraPatchMergesGrfPatchesIntoItsMainArchive) {
  // The operators' tools build the patches; the headless patcher applies them.
  writeFile(folder() + "/tree1/data/a.txt", "a one");
  writeFile(folder() + "/tree1/data/b.txt", "b one");
  writeFile(folder() + "/tree2/data/b.txt", "b two");
  using testing_support::binPath;
  using testing_support::runCommand;
  ASSERT_EQ(runCommand({binPath("pelora-grf"), "pack", folder() + "/tree1", "data.grf"}).status, 0);
  ASSERT_EQ(runCommand({binPath("pelora-grf"), "pack", folder() + "/tree2", folder() + "/srv/downloads/p1.grf"}).status,
            0);
  publish("patchlist1.txt", "1 GRF p1.grf\n2 GRF data\\a.txt*\n");

  const auto run =
      runCommand({binPath("pelora-patch"), "--dir", ".", "--server", server->url(), "--main-archive", "data.grf"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(contentsOf("data.grf"), (std::map<std::string, std::string>{{"data\\b.txt", "b two"}}));
  const auto list = runCommand({binPath("pelora-grf"), "list", "data.grf"});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.out, ::testing::HasSubstr("\tdata\\b.txt\n"));
  EXPECT_EQ(readFile("patcher.file"), "2");
}

// A full disk during a GRF merge into the main archive, or during a GRF
// folder patch: pelora-patch ends fatally, the main archive and the game's
// files are as they were, nothing is recorded and nothing is left over.
TEST_F(GrfRunTest, FullDiskKeepsTheMainArchiveAndTheGameFiles) {
  using testing_support::binPath;
  using testing_support::runCommand;
  const auto noise = [](std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (char &c : out)
      c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return out;
  };
  const std::string main = grfOf({{"data\\a.txt", noise(300 << 10, 1)}, {"data\\b.txt", "old b"}});
  const struct {
    const char *list;
    const char *patch;
    std::string content;
    const char *fatal; // the end of standard error
  } cases[] = {
      {"1 GRF p.grf\n", "p.grf", grfOf({{"data\\c.bin", noise(300 << 10, 2)}}),
       "[Error] Failed to repack into temporary file patcher\\3DDATA.vfs\n"},
      {"1 FLD g.grf\n", "g.grf", grfOf({{"maps\\big.bin", noise(450 << 10, 3)}}), ": No space left on device]\n"},
  };
  ASSERT_EQ(::mkdir("small", 0755), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    // 1 MiB: room for the game and the download, not for what they make.
    if (::mount("tmpfs", "small", "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
      ~Unmount() { ::umount2("small", MNT_DETACH); }
    } unmount;
    writeFile("small/data.grf", main);
    writeFile("small/maps/big.bin", noise(100 << 10, 4));
    writeFile("small/patcher.file", "0");
    writeFile("small/patcher/vfs.bak", "the earlier backup");
    publish(c.patch, c.content);
    publishList(c.list);
    const auto run = runCommand(
        {binPath("pelora-patch"), "--dir", "small", "--server", server->url(), "--main-archive", "data.grf"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(run.err.size() >= std::strlen(c.fatal) &&
                run.err.compare(run.err.size() - std::strlen(c.fatal), std::string::npos, c.fatal) == 0)
        << run.err;
    EXPECT_THAT(run.err, ::testing::HasSubstr("No space left on device"));
    EXPECT_EQ(readFile("small/data.grf"), main);
    EXPECT_EQ(readFile("small/maps/big.bin"), noise(100 << 10, 4));
    EXPECT_EQ(readFile("small/patcher.file"), "0");
    EXPECT_EQ(readFile("small/patcher/vfs.bak"), "the earlier backup");
    // Whatever the fatal end left in the temporary folder goes at the next start.
    publishList("");
    const auto next = runCommand(
        {binPath("pelora-patch"), "--dir", "small", "--server", server->url(), "--main-archive", "data.grf"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(fs::is_empty("small/patcher/tmp"));
    EXPECT_FALSE(platform::pathExists("small/patcher/3DDATA.vfs"));
    std::vector<std::string> top;
    for (const auto &e : fs::directory_iterator("small"))
      top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    // The downloaded patch stays for the next start (a damaged one would go).
    std::vector<std::string> expected{"data.grf", c.patch, "maps", "patcher", "patcher.file"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(top, expected);
  }
}

// Damaged GRF folder patches through pelora-patch: a zlib stream 40 bytes
// short, an entry flagged plain whose bytes are encoded, an HTML page under
// the patch's name. Each ends fatally (status 2) with the game's file as it
// was, nothing recorded, and the patch deleted so that the next start
// downloads it again, which then applies.
TEST_F(GrfRunTest, DamagedGrfFolderPatchesEndFatallyAndAreFetchedAgain) {
  using namespace grf_test;
  using testing_support::binPath;
  using testing_support::runCommand;
  Item shortStream = fileItem("maps\\m.txt", std::string(100000, 'm'));
  shortStream.stored.resize(shortStream.stored.size() - 40);
  shortStream.compressed = shortStream.aligned = static_cast<std::uint32_t>(shortStream.stored.size());
  Item encoded = fileItem("maps\\m.txt", "these bytes are stored encoded, flagged plain");
  encoded.stored = encodeMixed(encoded.stored, encoded.compressed);
  const struct {
    const char *what;
    std::string patch;
    const char *box; // the message before the fatal one
  } cases[] = {
      {"a stream 40 bytes short", buildArchive({fileItem("maps\\a.txt", "good"), shortStream}),
       "[Error] grflib failure message: inflate: zlib data error. (maps\\m.txt in g.grf)\n"},
      {"encoded bytes flagged plain", buildArchive({encoded}),
       "[Error] grflib failure message: inflate: zlib data error. (maps\\m.txt in g.grf)\n"},
      {"an HTML page", "<html><body>Maintenance, come back later. Long enough for a header.</body></html>",
       "[Error] grflib failure message: grf_callback_open: Not a valid archive. (g.grf)\n"},
  };
  const std::vector<std::string> args = {binPath("pelora-patch"), "--dir",          ".",       "--server",
                                         server->url(),           "--main-archive", "data.grf"};
  writeFile("data.grf", grfOf({{"data\\a.txt", "a"}}));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("maps/m.txt", "the game's file");
    writeFile("patcher.file", "3");
    publish("g.grf", c.patch);
    publishList("4 FLD g.grf\n");
    const auto damaged = runCommand(args);
    EXPECT_EQ(damaged.status, 2) << damaged.err;
    EXPECT_THAT(damaged.err, ::testing::HasSubstr(c.box));
    EXPECT_THAT(damaged.err, ::testing::EndsWith("[Error] Fatal error g.grf\n"));
    EXPECT_EQ(readFile("maps/m.txt"), "the game's file");
    EXPECT_EQ(readFile("patcher.file"), "3");
    EXPECT_FALSE(fs::exists("g.grf"));
    EXPECT_TRUE(fs::is_empty("patcher/tmp"));

    publish("g.grf", grfOf({{"maps\\m.txt", "mended"}}));
    const auto mended = runCommand(args);
    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(readFile("maps/m.txt"), "mended");
    EXPECT_EQ(readFile("patcher.file"), "4");
  }
}

} // namespace
