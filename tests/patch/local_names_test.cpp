// Names a run keeps for itself and local names used twice: the rules, and
// whole runs against a loopback server whose list or patches name them.
#include "patch/local_names.h"

#include "grf/grf_read_back.h"
#include "platform/file_ops.h"
#include "rar4_store_writer.h"
#include "support/patch_run_fixture.h"
#include "support/test_support.h"
#include "vfs/vfs_access.h"

#include <gmock/gmock.h>

#include <map>

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The key folds ASCII case, turns "/" into "\", drops "." and empty parts, and lets ".." remove
// the part before it. In "Data/x/../B//c.TXT" the ".." removes x and the empty part between the
// slashes goes, leaving data\b\c.txt. A ".." with nothing left to remove stays in front, so a path
// that leaves the folder still shows it: "a\..\..\x" gives "..\x".
TEST(LocalNameKey, ComparesAsWindowsDoes) {
  const struct {
    const char *path, *key;
  } cases[] = {
      {"Patcher\\Error.LOG", "patcher\\error.log"},
      {"patcher/./error.log", "patcher\\error.log"},
      {"a\\..\\patcher.file", "patcher.file"},
      {"\\\\data.grf\\", "data.grf"},
      {".", ""},
      {"..\\x", "..\\x"},
      {"a\\..\\..\\x", "..\\x"},
      {"..\\..\\x", "..\\..\\x"},
      {"Data/x/../B//c.TXT", "data\\b\\c.txt"},
      {"a..\\..", ""},                          // ".." only as a whole part
      {"\xC3\x84rger.txt", "\xC3\x84rger.txt"}, // bytes above ASCII stay as they are
  };
  for (const auto &c : cases)
    EXPECT_EQ(localNameKey(c.path), c.key) << c.path;
}

// Paths are matched by their folded form, so "x\..\PATCHER.FILE" is still the record file. The
// workspace folder covers itself and everything under it, while a name that merely begins alike,
// such as patcher2\a.txt or patcher.file.txt, is free.
TEST(ReservedNames, NamesTheFileTheRunKeeps) {
  PatcherSettings settings;
  fillPatcherSettings(settings, Variant::Pelora);
  copyField(settings.mainArchiveName, "data.grf");
  // Some names are owned only in certain runs. With both flags set the main archive and the VFS
  // archive and index are reserved; with both clear data.grf and data.idx are free, but the record
  // file and the workspace folder stay reserved.
  const RunOwnedNames merging = ownedNamesForItems(settings, true, true);
  const RunOwnedNames plain = ownedNamesForItems(settings, false, false);
  const struct {
    const char *path;
    const RunOwnedNames &owned;
    const char *reason; // "" when free
  } cases[] = {
      {"patcher.file", plain, "the record of the last patch applied"},
      {"x\\..\\PATCHER.FILE", plain, "the record of the last patch applied"},
      {"patcher", plain, "the workspace folder patcher"},
      {"Patcher\\skin_pelora\\bg.bmp", plain, "the workspace folder patcher"},
      {"patcher/vfs.bak", plain, "the workspace folder patcher"},
      {"DATA.GRF", merging, "the main archive"},
      {"data.grf", plain, ""}, // a run that does not merge may update it like any game file
      {"3ddata.vfs", merging, "the VFS archive"},
      {"Data.Idx", merging, "the VFS index"},
      {"data.idx", plain, ""},
      {"patcher.file.txt", plain, ""},
      {"patcher2\\a.txt", plain, ""},
      {"HarrowVFS.so", merging, ""}, // the game's own libraries stay updatable
      {"3DDATA\\STB\\LIST.STB", merging, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(reservedNameReason(c.path, c.owned), c.reason) << c.path;
}

// Items here are named relative to the workspace folder: "VFS.BAK" is the file that the rules for
// the game folder see as patcher/vfs.bak. Folders such as tmp and resume cover what lies under
// them, files just their own name, so error.log.txt is free.
TEST(ReservedNames, WorkspaceItemsKeepOffTheWorkspaceFiles) {
  PatcherSettings settings;
  fillPatcherSettings(settings, Variant::Pelora);
  const RunOwnedNames owned = ownedNamesForItems(settings, false, true);
  const struct {
    const char *item, *reason;
  } cases[] = {
      {"error.log", "the error log"},
      {"VFS.BAK", "the backup of the main archive"},
      {"3DDATA.vfs", "the repacked archive"},
      {"run.lock", "the run lock"},
      {"tmp\\x.bin", "the temporary folder"},
      {"Resume\\a.part", "the folder of partial downloads"},
      {"skin_pelora\\bg.bmp", "the skin folder"},
      {"data\\a.txt", ""},
      {"3DDATA\\STB\\LIST.STB", ""},
      {"error.log.txt", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(reservedWorkspaceItemReason(c.item, owned), c.reason) << c.item;
}

// add returns nothing for a new name and the earlier use for one already taken. Names are compared
// without regard to case, and the differing folders in the list paths, a/ and b/, do not keep
// x.rar and X.RAR apart.
TEST(LocalNameRegister, FindsTheEarlierLineOfTheSameName) {
  LocalNameRegister names;
  EXPECT_FALSE(names.add({"x.rar", "a/x.rar", 1}));
  EXPECT_FALSE(names.add({"y.rar", "a/y.rar", 2}));
  const LocalNameUse second{"X.RAR", "b/X.RAR", 3};
  const auto first = names.add(second);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->listPath, "a/x.rar");
  EXPECT_EQ(first->line, 1u);
  // The earlier use goes first. The saved name in the message is the later one's spelling, X.RAR,
  // and the line numbers are 1 and 3.
  EXPECT_EQ(duplicateLocalNameMessage(*first, second),
            "Confused: patches \"a/x.rar\" and \"b/X.RAR\" are both saved as \"X.RAR\" (lines 1 and 3) -- aborting");
  EXPECT_EQ(duplicateLocalNameMessage({"x", "a/x", 0}, {"x", "b/x", 0}),
            "Confused: patches \"a/x\" and \"b/x\" are both saved as \"x\" -- aborting");
}

// A VFS access that takes every file (the index is "open").
class AcceptingVfs : public VfsAccess {
public:
  bool open(const std::string &, const std::string &) override { return true; }
  bool isOpen() const override { return true; }
  // Keeps just the item name, which is enough for a test to see whether anything of a refused
  // patch reached the VFS.
  bool addFile(const std::string &, const std::string &, const std::string &name, int) override {
    added.push_back(name);
    return true;
  }
  int removeFile(const std::string &) override { return 0; }
  std::vector<std::string> added;
};

class ReservedNamesRunTest : public testing_support::PatchRunFixture {
protected:
  // Builds a RAR patch and returns its bytes for publish. The writer works on a file, so it goes
  // to a temporary one outside srv/downloads, which is read after finish and then deleted. Items
  // are added in the order given, and the refusal tests rely on that.
  std::string rar(const std::vector<std::pair<std::string, std::string>> &files) {
    const std::string path = folder() + "/srv/patch.tmp";
    Rar4StoreWriter w(path);
    for (const auto &[name, data] : files)
      w.addFile(name, data);
    EXPECT_TRUE(w.finish());
    std::string bytes = readFile(path);
    platform::deleteFile(path);
    return bytes;
  }
  // The game folder's files that a refused run must leave as they were.
  void writeGameFiles() {
    // The main archive is a real GRF, the other files are marker texts; expectGameFilesKept
    // compares them all byte for byte. Tests call this again for each case so that one case cannot
    // hide damage done by another.
    writeFile("data.grf", mainArchive);
    writeFile("3DDATA.VFS", "the game's VFS archive");
    writeFile("data.idx", "the game's VFS index");
    writeFile("patcher.file", "0");
    writeFile("patcher/vfs.bak", "the backup");
    writeFile("patcher/skin_pelora/bg.bmp", "the skin");
  }
  void expectGameFilesKept() {
    EXPECT_EQ(readFile("data.grf"), mainArchive);
    EXPECT_EQ(readFile("3DDATA.VFS"), "the game's VFS archive");
    EXPECT_EQ(readFile("data.idx"), "the game's VFS index");
    EXPECT_EQ(readFile("patcher.file"), "0");
    EXPECT_EQ(readFile("patcher/vfs.bak"), "the backup");
    EXPECT_EQ(readFile("patcher/skin_pelora/bg.bmp"), "the skin");
  }
  // The patch downloads so far, without the requests for the list. It leaves out the list name of
  // the Pelora build, so it suits runs of that variant; a Classic run's patchlist.txt would be
  // counted as a patch.
  std::vector<std::string> patchGets() const {
    std::vector<std::string> out;
    for (const std::string &r : server->requests())
      if (r.rfind("GET ", 0) == 0 && r != "GET /downloads/patchlist1.txt") out.push_back(r);
    return out;
  }
  const std::string mainArchive = grf_test::grfOf({{"data\\a.txt", "main a"}});
};

// Downloads named like a file the run keeps are refused before a byte is
// written; nothing is fetched for them, nothing recorded.
TEST_F(ReservedNamesRunTest, DownloadsNamedLikeTheRunsFilesAreRefused) {
  // The local name is what follows the last "/" of the list path: a/data.grf is saved as data.grf.
  // A backslash is not cut there, so a/patcher\vfs.bak keeps its folder and falls into the
  // workspace. The message quotes the name as the list spells it, although the match ignores case.
  const struct {
    Variant variant;
    const char *mainArchive;
    bool withVfs;
    const char *list;
    const char *message;
  } cases[] = {
      {Variant::Pelora, "data.grf", false, "1 GRF a/data.grf\n",
       "Security alert: trying to save a patch file over a file the patcher keeps \"data.grf\" (the main archive)"},
      {Variant::Pelora, "data.grf", false, "1 FLD a/Data.GRF\n",
       "Security alert: trying to save a patch file over a file the patcher keeps \"Data.GRF\" (the main archive)"},
      {Variant::Classic, "3DDATA.vfs", false, "1 GRF b/3DDATA.vfs\n",
       "Security alert: trying to save a patch file over a file the patcher keeps \"3DDATA.vfs\" (the main archive)"},
      {Variant::Pelora, "data.grf", false, "1 FLD a/patcher.file\n",
       "Security alert: trying to save a patch file over a file the patcher keeps \"patcher.file\" (the record of "
       "the last patch applied)"},
      {Variant::Pelora, "data.grf", false, "1 FLD a/patcher\\vfs.bak\n",
       "Security alert: trying to save a patch file over a file the patcher keeps \"patcher\\vfs.bak\" (the "
       "workspace folder patcher)"},
      {Variant::Pelora, "data.grf", true, "1 VFS a/data.idx\n",
       "Security alert: trying to save a patch file over a file the patcher keeps \"data.idx\" (the VFS index)"},
      {Variant::Pelora, "data.grf", true, "1 FLD a/3ddata.VFS\n",
       "Security alert: trying to save a patch file over a file the patcher keeps \"3ddata.VFS\" (the VFS archive)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    writeGameFiles();
    AcceptingVfs vfs;
    config.variant = c.variant;
    // The variant's settings go in first and this test's server and archive name after them, so
    // that the latter hold whatever the fill sets.
    fillPatcherSettings(settings, c.variant);
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
    copyField(settings.mainArchiveName, c.mainArchive);
    config.vfs = c.withVfs ? &vfs : nullptr;
    publish(c.variant == Variant::Classic ? "patchlist.txt" : "patchlist1.txt", c.list);
    // Every file the cases name is published in each round. A refusal therefore cannot be mistaken
    // for a download that failed because the file was not there.
    publish("a/data.grf", "a patch");
    publish("a/Data.GRF", "a patch");
    publish("b/3DDATA.vfs", "a patch");
    publish("a/patcher.file", "99");
    publish("a/patcher\\vfs.bak", "a patch");
    publish("a/data.idx", "a patch");
    publish("a/3ddata.VFS", "a patch");
    // On a case-sensitive file system this is a second file beside 3DDATA.VFS. It is deleted after
    // its check so that the Pelora cases that follow start with the usual game files.
    if (c.variant == Variant::Classic) writeFile("3DDATA.vfs", "the Classic main archive");
    // The server's request log grows over all cases, so each one counts from here: exactly one
    // more request, the list, is expected.
    const auto before = server->requests().size();
    const Failure failure = runFailure();
    EXPECT_EQ(failure.reason, FailureReason::UnsafeName);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(server->requests().size(), before + 1) << "only the list is fetched";
    if (c.variant == Variant::Classic) {
      EXPECT_EQ(readFile("3DDATA.vfs"), "the Classic main archive");
      platform::deleteFile("3DDATA.vfs");
    } else {
      expectGameFilesKept();
    }
  }
}

// Items of RAR patches (game folder, VFS mode, the Classic build's loose
// files) and a main archive shipped in a RAR patch of a merging run.
TEST_F(ReservedNamesRunTest, ItemsNamedLikeTheRunsFilesAreRefused) {
  // The kind of line decides which rules apply. An FLD item is held to the names in the game
  // folder, so the backup has to be called PATCHER\vfs.bak there. VFS items with a VFS open, and
  // the Classic build's items, are held to the workspace names, where plain vfs.bak is enough. The
  // last two cases show that a GRF line makes the run a merging one even when it is an instruction
  // such as drop.txt*.
  const struct {
    Variant variant;
    bool withVfs;
    const char *list;
    const char *item;
    const char *message;
  } cases[] = {
      {Variant::Pelora, false, "1 FLD p.rar\n", "patcher.file",
       "Security alert: trying to unpack a file over a file the patcher keeps \"patcher.file\" from p.rar (the "
       "record of the last patch applied)"},
      {Variant::Pelora, false, "1 FLD p.rar\n", "PATCHER\\vfs.bak",
       "Security alert: trying to unpack a file over a file the patcher keeps \"PATCHER\\vfs.bak\" from p.rar (the "
       "workspace folder patcher)"},
      {Variant::Pelora, true, "1 VFS p.rar\n", "vfs.bak",
       "Security alert: trying to unpack a file over a file the patcher keeps \"vfs.bak\" from p.rar (the backup of "
       "the main archive)"},
      {Variant::Pelora, true, "1 VFS p.rar\n", "skin_pelora\\bg.bmp",
       "Security alert: trying to unpack a file over a file the patcher keeps \"skin_pelora\\bg.bmp\" from p.rar "
       "(the skin folder)"},
      {Variant::Pelora, true, "1 FLD p.rar\n", "data.idx",
       "Security alert: trying to unpack a file over a file the patcher keeps \"data.idx\" from p.rar (the VFS "
       "index)"},
      {Variant::Classic, false, "1 GRF p.rar\n", "vfs.bak",
       "Security alert: trying to unpack a file over a file the patcher keeps \"vfs.bak\" from p.rar (the backup of "
       "the main archive)"},
      // A new main archive shipped in a RAR patch while a merge follows: the
      // repack would rebuild from the old one, so it is refused.
      {Variant::Pelora, false, "1 FLD p.rar\n2 GRF m.grf\n", "DATA.grf",
       "Security alert: trying to unpack a file over a file the patcher keeps \"DATA.grf\" from p.rar (the main "
       "archive)"},
      {Variant::Pelora, false, "1 FLD p.rar\n2 GRF drop.txt*\n", "data.grf",
       "Security alert: trying to unpack a file over a file the patcher keeps \"data.grf\" from p.rar (the main "
       "archive)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.list) + c.item);
    writeGameFiles();
    AcceptingVfs vfs;
    config.variant = c.variant;
    fillPatcherSettings(settings, c.variant);
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
    copyField(settings.mainArchiveName, "data.grf");
    config.vfs = c.withVfs ? &vfs : nullptr;
    publish(c.variant == Variant::Classic ? "patchlist.txt" : "patchlist1.txt", c.list);
    // A harmless item comes first on purpose: if names were checked one by one while unpacking,
    // first.txt would already be written when the reserved name is reached.
    publish("p.rar", rar({{"first.txt", "first"}, {c.item, "from the patch"}}));
    publish("m.grf", grf_test::grfOf({{"data\\b.txt", "b"}}));
    EXPECT_EQ(runFatal(), c.message);
    expectGameFilesKept();
    // Refused before any item of the patch is written or added.
    EXPECT_THAT(vfs.added, IsEmpty());
    // Looks in both places where the item could have landed, the game folder and the workspace
    // folder.
    EXPECT_FALSE(platform::pathExists("first.txt"));
    EXPECT_FALSE(platform::pathExists("patcher/first.txt"));
    // Removes the patches downloaded in this round, so that the next case does not start with an
    // archive built for another item.
    for (const char *f : {"m.grf", "p.rar"})
      platform::deleteFile(f);
  }
}

// The counterpart of the last two cases above: the list has no GRF line, nothing is merged, and
// the main archive may be replaced like any game file. The record starts at 0 from writeGameFiles,
// so the 1 at the end shows that the patch was applied.
TEST_F(ReservedNamesRunTest, AMainArchiveShippedWithoutAMergeReplacesTheOldOne) {
  writeGameFiles();
  copyField(settings.mainArchiveName, "data.grf");
  const std::string shipped = grf_test::grfOf({{"data\\a.txt", "shipped a"}});
  publish("p.rar", rar({{"data.grf", shipped}}));
  publishList("1 FLD p.rar\n");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(readFile("data.grf"), shipped);
  EXPECT_EQ(readFile("patcher.file"), "1");
}

// The second line saved under the name of the first is refused when it is
// read, and nothing is applied: one download at a time, the first patch is
// still there as downloaded; several at a time, nothing is downloaded, as
// the whole list is read before the first download.
TEST_F(ReservedNamesRunTest, TwoLinesWithOneLocalNameAreRefusedBeforeTheSecondDownload) {
  // The two archives hold items with different names, so the files in the game folder tell which
  // patch was applied.
  publish("a/x.rar", rar({{"from-a.txt", "a"}}));
  publish("b/X.rar", rar({{"from-b.txt", "b"}}));
  publishList("1 FLD a/x.rar\n2 FLD b/X.rar\n");
  for (const int concurrency : {1, 6}) {
    SCOPED_TRACE(concurrency);
    // The round with one download at a time leaves x.rar in the game folder. Without this the next
    // round, which expects no such file, would find the old one.
    platform::deleteFile("x.rar");
    settings.downloadConcurrency = concurrency;
    const size_t before = patchGets().size();
    const Failure failure = runFailure();
    EXPECT_EQ(failure.reason, FailureReason::UnsafeName);
    EXPECT_EQ(failure.message,
              "Confused: patches \"a/x.rar\" and \"b/X.rar\" are both saved as \"X.rar\" (lines 1 and 2) -- aborting");
    const auto gets = patchGets();
    // Cuts off the downloads of earlier rounds, as the server keeps its requests for the whole
    // test.
    const std::vector<std::string> fetched(gets.begin() + static_cast<long>(before), gets.end());
    if (concurrency == 1) {
      // The first patch is fetched before the second line is read, so exactly one download shows;
      // its bytes must be intact, but from-a.txt must not have been unpacked.
      EXPECT_EQ(fetched, std::vector<std::string>{"GET /downloads/a/x.rar"});
      EXPECT_EQ(readFile("x.rar"), readFile(folder() + "/srv/downloads/a/x.rar"));
    } else {
      EXPECT_TRUE(fetched.empty());
      EXPECT_FALSE(platform::pathExists("x.rar"));
    }
    EXPECT_FALSE(platform::pathExists("from-a.txt"));
    EXPECT_FALSE(platform::pathExists("patcher.file"));
  }
  // Instruction lines name no file to save and may repeat.
  publishList("1 FLD a/x.rar\n2 FLD old.txt*\n3 FLD old.txt*\n");
  // Gives the first instruction a file to delete. The second then finds it gone, and the run must
  // still complete.
  writeFile("old.txt", "old");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_FALSE(platform::pathExists("old.txt"));
  // The same a/x.rar line was part of the refused list; its item appears now that no other line is
  // saved under that name.
  EXPECT_EQ(readFile("from-a.txt"), "a");
}

} // namespace
