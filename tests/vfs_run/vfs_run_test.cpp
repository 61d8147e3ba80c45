// The VFS kinds in the patch run: RAR patches of kinds Vfs and Grf added to
// the game's VFS archive and VfsDelete entries removed from it, through the
// stand-in library (bin/HarrowVFS.so) bound by the program's controller, over
// a real HTTP server on loopback; the result is read back with pelora-vfs.
// Then pelora-patch's own binding at its start.
#include "app/patcher_settings.h"
#include "grf/grf_read_back.h"
#include "patch/patch_apply.h"
#include "patch/patch_run.h"
#include "patch/rar4_store_writer.h"
#include "platform/file_ops.h"
#include "platform/http_client.h"
#include "platform/win_path.h"
#include "support/http_test_server.h"
#include "support/patch_run_fixture.h"
#include "support/test_support.h"
#include "vfs/vfs_start.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::binPath;
using testing_support::CommandResult;
using testing_support::FatalEnd;
using testing_support::HttpTestServer;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

namespace {

struct RarItemSpec {
  std::string name; // as stored, '\' between folders
  std::string data;
  bool folder = false;
};

class VfsRunTest : public testing_support::PatchRunFixture {
protected:
  void SetUp() override {
    PatchRunFixture::SetUp();
    config.httpStallTimeoutMs = 2000;
  }
  void TearDown() override {
    stopVfsController();
    PatchRunFixture::TearDown();
  }

  void publishRar(const std::string &name, const std::vector<RarItemSpec> &items) {
    const std::string path = folder() + "/srv/downloads/" + name;
    Rar4StoreWriter w(path);
    for (const RarItemSpec &item : items) {
      if (item.folder)
        w.addFolder(item.name);
      else
        w.addFile(item.name, item.data);
    }
    ASSERT_TRUE(w.finish());
  }

  // The game's index "data.idx" naming one empty archive 3DDATA.VFS.
  void createIndex() { ASSERT_EQ(vfs({"create", "data.idx", "3DDATA.VFS"}).status, 0); }
  CommandResult vfs(const std::vector<std::string> &args) {
    std::vector<std::string> argv{binPath("pelora-vfs")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  }
  std::string listIndex() {
    const CommandResult r = vfs({"list", "data.idx"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string catIndex(const std::string &name) {
    const CommandResult r = vfs({"cat", "data.idx", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The program's controller over the stand-in built beside the programs.
  void bind() {
    config.vfs = startVfsController({PELORA_BIN_DIR}).access;
    ASSERT_NE(config.vfs, nullptr);
  }
  std::vector<std::string> boxTexts() const {
    std::vector<std::string> out;
    for (const MessageBoxRequest &box : front.messageBoxes())
      out.push_back(box.text);
    return out;
  }
};

TEST_F(VfsRunTest, VfsAndGrfRarPatchesGoIntoTheArchiveAndVfsDeleteRemoves) {
  createIndex();
  writeFile("kept.txt", "kept before the run");
  ASSERT_EQ(vfs({"add", "data.idx", "3DDATA.VFS", "kept.txt", "3DDATA\\KEPT.TXT"}).status, 0);
  publishRar("p1.rar", {{"3DDATA\\STB\\LIST.STB", "list one"},
                        {"3DDATA\\STB\\ITEM.STB", "items"},
                        {"3DDATA\\AI\\X.AIP", "ai script"},
                        {"README.TXT", "readme"},
                        {"3DDATA\\EMPTY", "", true}});
  publishRar("p2.rar", {{"3DDATA\\STB\\LIST.STB", "list two"}, {"3DDATA\\MAP\\M.ZON", "zone"}});
  publishList("1 VFS p1.rar\n"
              "2 GRF p2.rar\n"
              "3 VFS 3DDATA\\AI\\X.AIP*\n"
              "4 VFS 3DDATA\\NOT\\THERE.TXT*\n");
  bind();

  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_THAT(boxTexts(), ::testing::IsEmpty());
  // Names as the game writes them; the later patch's copy of a name wins.
  EXPECT_EQ(listIndex(), "3DDATA\\KEPT.TXT\t19\n"
                         "3DDATA\\MAP\\M.ZON\t4\n"
                         "3DDATA\\STB\\ITEM.STB\t5\n"
                         "3DDATA\\STB\\LIST.STB\t8\n"
                         "README.TXT\t6\n");
  EXPECT_EQ(catIndex("3DDATA\\STB\\LIST.STB"), "list two");
  EXPECT_EQ(catIndex("3DDATA\\MAP\\M.ZON"), "zone");
  // The unpacked copies are gone, with each emptied folder (only that one);
  // a folder entry leaves its folder.
  EXPECT_FALSE(platform::pathExists("patcher/README.TXT"));
  for (const char *gone : {"patcher/3DDATA/STB", "patcher/3DDATA/AI", "patcher/3DDATA/MAP", "p1.rar", "p2.rar"})
    EXPECT_FALSE(platform::pathExists(gone)) << gone;
  EXPECT_TRUE(platform::isFolder("patcher/3DDATA/EMPTY"));
  EXPECT_EQ(readFile("patcher.file"), "4");
  // Nothing of it reached the game folder itself.
  EXPECT_FALSE(platform::pathExists("3DDATA"));
}

TEST_F(VfsRunTest, GrfArchiveSentAsVfsIsRefusedAndTheRunGoesOn) {
  createIndex();
  publish("p1.grf", "a GRF archive, never opened");
  publishRar("p2.rar", {{"A.TXT", "a"}});
  publishList("1 VFS p1.grf\n2 VFS p2.rar\n");
  bind();

  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_THAT(boxTexts(), ElementsAre("Trying to unpack gpf or grf in VFS !"));
  EXPECT_EQ(readFile("patcher/error.log"), "Trying to unpack gpf or grf in VFS !\r\n");
  // The refused patch stays where it was downloaded.
  EXPECT_EQ(readFile("p1.grf"), "a GRF archive, never opened");
  EXPECT_EQ(listIndex(), "A.TXT\t1\n");
  EXPECT_EQ(readFile("patcher.file"), "2");
}

// An index that cannot be opened is no fault by itself: folder patches still
// apply. The first file to be added ends the run, and the next start (the
// stored number is unchanged) repeats it.
TEST_F(VfsRunTest, IndexThatCannotBeOpenedFailsOnlyTheFirstAddition) {
  struct Case {
    const char *what;
    const char *index; // nullptr: none
  } cases[] = {{"no index", nullptr}, {"damaged index", "not an index at all"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("patcher");
    platform::createFolder("patcher");
    for (const char *old : {"data.idx", "patcher.file", "notes.txt"})
      platform::deleteFile(old);
    if (c.index) writeFile("data.idx", c.index);
    publishRar("f.rar", {{"notes.txt", "folder patch"}});
    publishList("1 FLD f.rar\n");
    bind();

    EXPECT_EQ(run(), PatchRunEnd::Completed);
    EXPECT_EQ(readFile("notes.txt"), "folder patch");
    EXPECT_EQ(readFile("patcher.file"), "1");

    publishRar("v.rar", {{"3DDATA\\STB\\A.STB", "stb"}});
    publishList("1 FLD f.rar\n2 VFS v.rar\n");
    bind();
    EXPECT_EQ(runFatal(), "Fatal error : can't compact file \"3DDATA\\STB\\A.STB\" in \"3DDATA.VFS\" from "
                          "\"patcher\\3DDATA\\STB\\A.STB\" !");
    // The unpacked file stays, the patch is not recorded, no index appeared.
    EXPECT_EQ(readFile("patcher/3DDATA/STB/A.STB"), "stb");
    EXPECT_EQ(readFile("patcher.file"), "1");
    if (c.index)
      EXPECT_EQ(readFile("data.idx"), c.index);
    else
      EXPECT_FALSE(platform::pathExists("data.idx"));
    EXPECT_FALSE(platform::pathExists("3DDATA.VFS"));
  }
}

// An index damaged before its last record (here a record length running past
// the records after it) is refused as it is: the run ends at the first
// addition and loses none of the files the index holds.
TEST_F(VfsRunTest, IndexDamagedBeforeItsLastRecordLosesNothing) {
  createIndex();
  writeFile("in.txt", "held");
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(vfs({"add", "data.idx", "3DDATA.VFS", "in.txt", "FILE" + std::to_string(i)}).status, 0);
  std::string index = readFile("data.idx");
  std::size_t record6 = 8;
  for (int i = 0; i < 5; ++i)
    record6 += 8 + static_cast<unsigned char>(index[record6]);
  index[record6 + 1] = 0x0F; // the length grows by 3840 bytes, past the end
  writeFile("data.idx", index);
  const std::string archive = readFile("3DDATA.VFS");
  const CommandResult list = vfs({"list", "data.idx"});
  EXPECT_EQ(list.status, 1);
  EXPECT_THAT(list.err, HasSubstr("data.idx is damaged at byte"));

  publishRar("v.rar", {{"A.STB", "a"}});
  publishList("1 VFS v.rar\n");
  bind();
  EXPECT_EQ(runFatal(), "Fatal error : can't compact file \"A.STB\" in \"3DDATA.VFS\" from \"patcher\\A.STB\" !");
  EXPECT_FALSE(platform::pathExists("patcher.file"));
  EXPECT_EQ(readFile("data.idx"), index);
  EXPECT_EQ(readFile("3DDATA.VFS"), archive);
}

// What patch application asks of the VFS access, recorded.
class RecordingVfsAccess : public VfsAccess {
public:
  std::vector<bool> openAnswers; // one per open, then true
  std::vector<std::string> calls;
  bool open(const std::string &indexFile, const std::string &mode) override {
    calls.push_back("open " + indexFile + " " + mode);
    const bool ok = opens < openAnswers.size() ? openAnswers[opens] : true;
    ++opens;
    opened = opened || ok;
    return ok;
  }
  bool isOpen() const override { return opened; }
  bool addFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
               int level) override {
    // The file is on disk while it is added.
    calls.push_back("add " + vfsArchive + " " + diskPath + " " + name + " " + std::to_string(level) + " " +
                    readFile(platform::nativePath(diskPath)));
    return true;
  }
  int removeFile(const std::string &name) override {
    calls.push_back("remove " + name);
    return 0;
  }
  size_t opens = 0;
  bool opened = false;
};

TEST_F(VfsRunTest, EveryEntryOpensTheIndexUntilItIsOpenAndItemsGoInAtLevel255) {
  RecordingVfsAccess access;
  access.openAnswers = {false, true};
  PatchApplyContext context;
  context.settings = &settings;
  context.vfs = &access;
  context.game = &game();
  Rar4StoreWriter w("p.rar");
  w.addFile("3DDATA\\STB\\L.STB", "stb");
  w.addFile("3DDATA\\STB\\M.STB", "second in the folder");
  w.addFolder("3DDATA\\EMPTY");
  ASSERT_TRUE(w.finish());

  applyPatch({"nothing.txt", PatchKind::FldDelete}, context);   // the open fails
  applyPatch({"3DDATA\\A.TXT", PatchKind::VfsDelete}, context); // it is tried again
  applyPatch({"p.rar", PatchKind::Grf}, context);               // open: not again
  EXPECT_THAT(access.calls,
              ElementsAre("open data.idx r+", "open data.idx r+", "remove 3DDATA\\A.TXT",
                          "add 3DDATA.VFS patcher\\3DDATA\\STB\\L.STB 3DDATA\\STB\\L.STB 255 stb",
                          "add 3DDATA.VFS patcher\\3DDATA\\STB\\M.STB 3DDATA\\STB\\M.STB 255 second in the folder"));
  EXPECT_FALSE(platform::pathExists("patcher/3DDATA/STB"));
  EXPECT_TRUE(platform::isFolder("patcher/3DDATA/EMPTY"));
  EXPECT_FALSE(platform::pathExists("p.rar"));
  EXPECT_THAT(boxTexts(), ::testing::IsEmpty());

  // Without an access (Classic), nothing is opened or removed.
  PatchApplyContext classic;
  classic.settings = &settings;
  classic.game = &game();
  access.calls.clear();
  applyPatch({"3DDATA\\A.TXT", PatchKind::VfsDelete}, classic);
  EXPECT_THAT(access.calls, ::testing::IsEmpty());
}

// Each emptied folder goes, only that one, whatever the order of the items;
// a folder entry leaves its folder, and so does a file that was there.
TEST_F(VfsRunTest, FoldersLeftBelowTheWorkspaceAfterAVfsPatch) {
  struct Case {
    const char *what;
    std::vector<RarItemSpec> items;
    std::vector<std::string> left; // below patcher, in any order
    bool fileBefore = false;       // patcher\KEEP\before.txt is there first
  } cases[] = {
      {"files of two folders, one of them again", {{"A\\X", "x"}, {"B\\Y", "y"}, {"A\\Z", "z"}}, {}},
      {"a folder entry after the file", {{"A\\X", "x"}, {"A", "", true}}, {"A"}},
      {"a folder entry before the file", {{"A", "", true}, {"A\\X", "x"}}, {}},
      {"a file in a subfolder next: the parent is not looked at again", {{"A\\X", "x"}, {"A\\SUB\\Y", "y"}}, {"A"}},
      {"a file at the top", {{"TOP.TXT", "t"}}, {}},
      {"a folder that held a file before", {{"KEEP\\X", "x"}}, {"KEEP", "KEEP/before.txt"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("patcher");
    platform::createFolder("patcher");
    if (c.fileBefore) {
      platform::createFolder("patcher/KEEP");
      writeFile("patcher/KEEP/before.txt", "there before");
    }
    Rar4StoreWriter w("p.rar");
    for (const RarItemSpec &item : c.items) {
      if (item.folder)
        w.addFolder(item.name);
      else
        w.addFile(item.name, item.data);
    }
    ASSERT_TRUE(w.finish());
    RecordingVfsAccess access;
    PatchApplyContext context;
    context.settings = &settings;
    context.vfs = &access;
    context.game = &game();
    applyPatch({"p.rar", PatchKind::Vfs}, context);

    std::vector<std::string> left;
    for (const auto &e : fs::recursive_directory_iterator("patcher"))
      left.push_back(fs::relative(e.path(), "patcher").generic_string());
    // The folder of temporary files stays, empty.
    left.erase(std::remove(left.begin(), left.end(), "tmp"), left.end());
    EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(c.left));
    EXPECT_FALSE(platform::pathExists("p.rar"));
  }
}

// A stop between two items keeps the patch and leaves no unpacked copy or
// emptied folder behind; the next start applies the patch again.
TEST_F(VfsRunTest, StopBetweenItemsKeepsThePatch) {
  Rar4StoreWriter w("p.rar");
  w.addFile("A\\X", "x");
  w.addFile("A\\Y", "y");
  ASSERT_TRUE(w.finish());
  std::atomic<bool> stop{false};
  struct StoppingAccess : RecordingVfsAccess {
    std::atomic<bool> *stop = nullptr;
    bool addFile(const std::string &a, const std::string &d, const std::string &n, int l) override {
      *stop = true;
      return RecordingVfsAccess::addFile(a, d, n, l);
    }
  } access;
  access.stop = &stop;
  PatchApplyContext context;
  context.settings = &settings;
  context.vfs = &access;
  context.game = &game();
  context.stopRequested = &stop;
  applyPatch({"p.rar", PatchKind::Vfs}, context);
  EXPECT_EQ(access.calls.size(), 2u); // the open and the first addition
  EXPECT_TRUE(platform::pathExists("p.rar"));
  EXPECT_FALSE(platform::pathExists("patcher/A"));
}

// An access that breaks (as one through a helper that ends does) hands its
// own failure up through every VFS row: at the start of an entry, from a
// RAR patch in place of the failed addition's "can't compact", and from a
// removal; the patch is kept.
TEST_F(VfsRunTest, ABrokenAccessHandsItsOwnFailureUp) {
  Rar4StoreWriter w("p.rar");
  w.addFile("A\\X", "x");
  w.addFile("A\\Y", "y");
  ASSERT_TRUE(w.finish());
  struct BreakingAccess : RecordingVfsAccess {
    int breakAtCall = 0; // the call (1 the first) that breaks it
    MaybeFailure broken;
    bool step() {
      if (!broken && static_cast<int>(calls.size()) >= breakAtCall)
        broken = Failure{FailureReason::Vfs, "the helper stopped", 5};
      return !broken;
    }
    bool open(const std::string &i, const std::string &m) override { return RecordingVfsAccess::open(i, m) && step(); }
    bool addFile(const std::string &a, const std::string &d, const std::string &n, int l) override {
      return RecordingVfsAccess::addFile(a, d, n, l) && step();
    }
    int removeFile(const std::string &name) override {
      RecordingVfsAccess::removeFile(name);
      return step() ? 1 : 0;
    }
    MaybeFailure failure() const override { return broken; }
  };
  const struct {
    const char *what;
    PatchEntry entry;
    int breakAtCall;
  } cases[] = {
      {"the open", {"p.rar", PatchKind::Vfs}, 1},
      {"the second addition", {"p.rar", PatchKind::Vfs}, 3},
      {"a removal", {"A\\X", PatchKind::VfsDelete}, 2},
  };
  for (const auto &c : cases) {
    BreakingAccess access;
    access.breakAtCall = c.breakAtCall;
    PatchApplyContext context;
    context.settings = &settings;
    context.vfs = &access;
    context.game = &game();
    const ApplyOutcome outcome = applyPatch(c.entry, context);
    ASSERT_TRUE(outcome.failure) << c.what;
    EXPECT_EQ(outcome.failure->message, "the helper stopped") << c.what;
    EXPECT_EQ(outcome.failure->systemError, 5) << c.what;
    EXPECT_TRUE(platform::pathExists("p.rar")) << c.what;
  }
  EXPECT_THAT(boxTexts(), ::testing::IsEmpty());
}

// pelora-patch binds the library before its run, from the game folder or
// its own folder. A copy of it in a folder of its own finds none there.
class PeloraPatchBindingTest : public VfsRunTest {
protected:
  void SetUp() override {
    VfsRunTest::SetUp();
    platform::createFolder(folder() + "/tool");
    tool = folder() + "/tool/pelora-patch";
    fs::copy_file(binPath("pelora-patch"), tool);
  }
  CommandResult patch(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {tool, "--dir", folder() + "/game", "--server", server->url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runCommand(argv);
  }
  std::string tool;
};

TEST_F(PeloraPatchBindingTest, WithoutTheLibraryTheRunDoesNotStart) {
  publishRar("f.rar", {{"notes.txt", "folder patch"}});
  publishList("1 FLD f.rar\n");
  publish("patchlist.txt", "1 FLD f.rar\n"); // the Classic list

  const CommandResult r = patch();
  const std::string message = "Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[Error] " + message + "\n");
  EXPECT_EQ(readFile("patcher/error.log"), message + "\r\n");
  EXPECT_THAT(server->requests(), ::testing::IsEmpty());
  EXPECT_FALSE(platform::pathExists("patcher.file"));

  // The Classic rules bind nothing and apply the list.
  const CommandResult classic = patch({"--classic"});
  EXPECT_EQ(classic.status, 0) << classic.err;
  EXPECT_THAT(classic.err, Not(HasSubstr("Impossible")));
  EXPECT_EQ(readFile("notes.txt"), "folder patch");
  EXPECT_EQ(readFile("patcher.file"), "1");
  EXPECT_FALSE(platform::pathExists("patcher/error.log"));
}

TEST_F(PeloraPatchBindingTest, TheLibraryInTheGameFolderServesTheVfsPatches) {
  fs::copy_file(std::string(PELORA_BIN_DIR) + "/HarrowVFS.so", "HarrowVFS.so");
  createIndex();
  publishRar("v.rar", {{"3DDATA\\STB\\A.STB", "stb"}, {"3DDATA\\STB\\B.STB", "gone"}});
  publishList("1 VFS v.rar\n2 VFS 3DDATA\\STB\\B.STB*\n");

  const CommandResult r = patch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Status: Patch process complete at number 2.\n"));
  // No guide character in a terminal: nothing on standard error.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listIndex(), "3DDATA\\STB\\A.STB\t3\n");
  EXPECT_EQ(catIndex("3DDATA\\STB\\A.STB"), "stb");
}

// The game's Windows library alone in the game folder: pelora-patch starts
// its helper through Wine without waiting and goes on; the helper's greeting
// is awaited where the VFS is first used, before the first patch is applied.
// A helper that fails it there (this Wine lacks its 32-bit part) ends the run
// with the binding failure's text: nothing applied or recorded, the
// downloaded patches kept, and the next start completes.
TEST_F(PeloraPatchBindingTest, AHelperThatFailsItsGreetingEndsTheRunBeforeAnyChange) {
  writeFile(folder() + "/tool/pelora-vfs-host.exe", "MZ");
  const std::string wine = folder() + "/wine.sh";
  writeFile(wine, "#!/bin/sh\necho 'it looks like wine32 is missing, you should install it.' >&2\nexit 1\n");
  fs::permissions(wine, fs::perms::owner_all);
  writeFile("HarrowVFS.dll", "MZ");
  createIndex();
  publishRar("f.rar", {{"notes.txt", "folder patch"}});
  publishRar("v.rar", {{"3DDATA\\STB\\A.STB", "stb"}});
  publishList("1 FLD f.rar\n2 VFS v.rar\n");

  const CommandResult r = runCommand(
      {"/usr/bin/env", "WINE=" + wine, tool, "--quiet", "--dir", folder() + "/game", "--server", server->url()});
  EXPECT_EQ(r.status, 2) << r.err;
  // The box's lines: under each other on the terminal, CR LF between them in
  // the log.
  const std::vector<std::string> lines = {
      "Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll",
      "HarrowVFS.dll is a Windows library, loaded through Wine by pelora-vfs-host.exe, which ended before it answered "
      "(it ended with exit status 1).",
      "Wine said: it looks like wine32 is missing, you should install it."};
  const std::string indent(std::string("[Error] ").size(), ' ');
  EXPECT_THAT(r.err, HasSubstr("[Error] " + lines[0] + "\n" + indent + lines[1] + "\n" + indent + lines[2])) << r.err;
  EXPECT_EQ(readFile("patcher/error.log").rfind(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2], 0), 0u);
  // Both patches were fetched while the helper started, and are kept.
  EXPECT_EQ(readFile("f.rar"), readFile(folder() + "/srv/downloads/f.rar"));
  EXPECT_EQ(readFile("v.rar"), readFile(folder() + "/srv/downloads/v.rar"));
  EXPECT_FALSE(platform::pathExists("notes.txt"));
  EXPECT_FALSE(platform::pathExists("patcher.file"));
  EXPECT_EQ(listIndex(), "");

  fs::copy_file(std::string(PELORA_BIN_DIR) + "/HarrowVFS.so", "HarrowVFS.so");
  const CommandResult next = patch({"--quiet"});
  EXPECT_EQ(next.status, 0) << next.err;
  // The kept patches are not fetched again.
  const std::vector<std::string> requests = server->requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /downloads/f.rar"), 1);
  EXPECT_EQ(readFile("notes.txt"), "folder patch");
  EXPECT_EQ(listIndex(), "3DDATA\\STB\\A.STB\t3\n");
  EXPECT_EQ(readFile("patcher.file"), "2");
}

// One folder spelled in two cases: every item goes into the VFS archive under
// its own name, the library is handed the copy as it is spelled on disk, and
// the run completes. It used to end with "can't compact file" and keep the
// patch, so every later start failed again.
TEST_F(PeloraPatchBindingTest, OneFolderSpelledInTwoCasesGoesIntoTheArchive) {
  fs::copy_file(std::string(PELORA_BIN_DIR) + "/HarrowVFS.so", "HarrowVFS.so");
  createIndex();
  publishRar("v.rar", {{"Data\\a.txt", "a"}, {"data\\b.txt", "b"}, {"Data\\c.txt", "c"}});
  publishList("1 VFS v.rar\n");

  const CommandResult r = patch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listIndex(), "Data\\a.txt\t1\nData\\c.txt\t1\ndata\\b.txt\t1\n");
  EXPECT_EQ(catIndex("data\\b.txt"), "b");
  EXPECT_EQ(readFile("patcher.file"), "1");
  EXPECT_FALSE(fs::exists("v.rar"));
  EXPECT_FALSE(fs::exists("patcher/Data"));
  EXPECT_FALSE(fs::exists("patcher/data"));
}

// pelora-patch refuses, before a byte of it is written, a download or an
// item that would land on a file the run keeps (the main archive, the record,
// the workspace, the VFS archive and index, the workspace's own files in VFS
// mode, a main archive shipped in a RAR patch of a merging run), and a second
// line saved under the name of the first. Each ends fatally (status 2) with
// its message, records nothing, and leaves every file as it was.
TEST_F(PeloraPatchBindingTest, DownloadsAndItemsOverTheRunsOwnFilesEndBeforeAnyByte) {
  fs::copy_file(std::string(PELORA_BIN_DIR) + "/HarrowVFS.so", "HarrowVFS.so");
  createIndex();
  writeFile("data.grf", grf_test::grfOf({{"data\\a.txt", "main a"}}));
  writeFile("3DDATA.vfs", "the Classic main archive");
  writeFile("patcher.file", "0");
  writeFile("patcher/vfs.bak", "the backup");
  writeFile("patcher/skin_pelora/bg.bmp", "the skin");
  const std::vector<std::string> kept = {"data.grf",
                                         "3DDATA.VFS",
                                         "data.idx",
                                         "3DDATA.vfs",
                                         "patcher.file",
                                         "patcher/vfs.bak",
                                         "patcher/skin_pelora/bg.bmp"};
  std::map<std::string, std::string> before;
  for (const std::string &f : kept)
    before[f] = readFile(f);
  publish("a/data.grf", "a patch");
  publish("a/patcher.file", "99");
  publish("a/patcher\\vfs.bak", "a patch");
  publish("a/data.idx", "a patch");
  publish("a/3ddata.VFS", "a patch");
  publish("b/3DDATA.vfs", "a patch");
  publish("m.grf", grf_test::grfOf({{"data\\b.txt", "b"}}));
  publishRar("bak.rar", {{"first.txt", "first"}, {"vfs.bak", "from the patch"}});
  publishRar("skin.rar", {{"first.txt", "first"}, {"skin_pelora\\bg.bmp", "from the patch"}});
  publishRar("main.rar", {{"first.txt", "first"}, {"DATA.grf", grf_test::grfOf({{"data\\a.txt", "shipped"}})}});
  publishRar("a/x.rar", {{"from-a.txt", "a"}});
  publishRar("b/X.rar", {{"from-b.txt", "b"}});

  const std::string dl = "Security alert: trying to save a patch file over a file the patcher keeps ";
  const std::string item = "Security alert: trying to unpack a file over a file the patcher keeps ";
  const struct {
    const char *list;
    bool classic;
    std::string message;
    std::vector<std::string> fetched; // patch requests the run makes
  } cases[] = {
      {"1 GRF a/data.grf\n", false, dl + "\"data.grf\" (the main archive)", {}},
      {"1 FLD a/patcher.file\n", false, dl + "\"patcher.file\" (the record of the last patch applied)", {}},
      {"1 FLD a/patcher\\vfs.bak\n", false, dl + "\"patcher\\vfs.bak\" (the workspace folder patcher)", {}},
      {"1 VFS a/data.idx\n", false, dl + "\"data.idx\" (the VFS index)", {}},
      {"1 FLD a/3ddata.VFS\n", false, dl + "\"3ddata.VFS\" (the VFS archive)", {}},
      {"1 GRF b/3DDATA.vfs\n", true, dl + "\"3DDATA.vfs\" (the main archive)", {}},
      {"1 VFS bak.rar\n",
       false,
       item + "\"vfs.bak\" from bak.rar (the backup of the main archive)",
       {"GET /downloads/bak.rar"}},
      {"1 VFS skin.rar\n",
       false,
       item + "\"skin_pelora\\bg.bmp\" from skin.rar (the skin folder)",
       {"GET /downloads/skin.rar"}},
      {"1 FLD main.rar\n2 GRF m.grf\n",
       false,
       item + "\"DATA.grf\" from main.rar (the main archive)",
       {"GET /downloads/main.rar", "GET /downloads/m.grf"}},
      {"1 FLD a/x.rar\n2 FLD b/X.rar\n",
       false,
       "Confused: patches \"a/x.rar\" and \"b/X.rar\" are both saved as \"X.rar\" (lines 1 and 2) -- aborting",
       {}}, // several downloads at a time: the whole list is read before the first
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    publishList(c.list);
    publish("patchlist.txt", c.list);
    platform::deleteFile("patcher/error.log");
    const auto requestsBefore = server->requests().size();
    std::vector<std::string> extra = {"--main-archive", "data.grf"};
    if (c.classic) extra = {"--classic"};
    const CommandResult r = patch(extra);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string last = "[Error] " + c.message + "\n";
    EXPECT_TRUE(r.err.size() >= last.size() && r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
        << r.err;
    EXPECT_EQ(readFile("patcher/error.log"), c.message + "\r\n");
    std::vector<std::string> fetched;
    const auto requests = server->requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i)
      if (requests[i].find("patchlist") == std::string::npos) fetched.push_back(requests[i]);
    // Several downloads at a time: the patches' requests in any order.
    std::sort(fetched.begin(), fetched.end());
    std::vector<std::string> expected = c.fetched;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fetched, expected);
    for (const std::string &f : kept)
      EXPECT_EQ(readFile(f), before[f]) << f;
    EXPECT_EQ(listIndex(), "");
    for (const char *never : {"first.txt", "from-a.txt", "from-b.txt", "patcher/first.txt"})
      EXPECT_FALSE(fs::exists(never)) << never;
    for (const char *download : {"bak.rar", "skin.rar", "main.rar", "m.grf", "x.rar"})
      platform::deleteFile(download);
  }
}

} // namespace
