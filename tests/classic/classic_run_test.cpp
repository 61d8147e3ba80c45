// The patch run under the rules of both programs, over a loopback server:
// the same patch list under both kind rules, Grf-kind RAR patches repacked as
// loose files (Classic) or handed to the VFS access (full build), the clean-up
// of the loose files and their folders, the delete guard's texts, and the
// guide scenes and bar colours each program asks for.
#include "patch/patch_run.h"

#include "app/patcher_settings.h"
#include "grf/grf_read_back.h"
#include "patch/rar4_store_writer.h"
#include "platform/file_ops.h"
#include "platform/win_path.h"
#include "support/http_test_server.h"
#include "support/test_support.h"
#include "vfs/vfs_access.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::FatalEnd;
using testing_support::HttpTestServer;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

const char *variantName(Variant v) { return v == Variant::Classic ? "Classic" : "PeloraOnline"; }

using grf_test::contentsOf;
using grf_test::grfOf;

// Every item below ROOT, sorted, folders with a trailing '/'.
std::vector<std::string> treeOf(const std::string &root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).generic_string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// The full build's VFS access, recording what the run asks of it.
class RecordingVfs : public VfsAccess {
public:
  bool open(const std::string &, const std::string &) override { return opened = true; }
  bool isOpen() const override { return opened; }
  bool addFile(const std::string &, const std::string &diskPath, const std::string &name, int) override {
    added[name] = readFile(platform::nativePath(diskPath));
    return true;
  }
  int removeFile(const std::string &name) override {
    removed.push_back(name);
    return 1;
  }
  bool opened = false;
  std::map<std::string, std::string> added;
  std::vector<std::string> removed;
};

// A RAR patch of stored items: a name ending in '\' is a folder.
std::string rarOf(const std::string &scratch, const std::vector<std::pair<std::string, std::string>> &items) {
  {
    Rar4StoreWriter w(scratch);
    for (const auto &[name, content] : items) {
      if (!name.empty() && name.back() == '\\')
        w.addFolder(name.substr(0, name.size() - 1));
      else
        w.addFile(name, content);
    }
    EXPECT_TRUE(w.finish());
  }
  std::string bytes = readFile(scratch);
  fs::remove(scratch);
  return bytes;
}

std::string binaryContent() {
  std::string s;
  for (int i = 0; i < 3000; ++i)
    s += static_cast<char>(i % 251);
  return s;
}

class VariantRunTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories(folder() + "/srv/downloads");
    server.reset(new HttpTestServer(folder() + "/srv"));
  }
  void TearDown() override {
    state.reset();
    server.reset();
    setFrontEnd(&front);
    ASSERT_EQ(::chdir(folder().c_str()), 0);
    TempFolderTest::TearDown();
  }

  // A fresh game folder NAME with the skin in its workspace, made the working
  // folder, and the settings, run state and recorder of VARIANT.
  void enterGame(const std::string &name, Variant v, bool withSkin = true) {
    ASSERT_EQ(::chdir(folder().c_str()), 0);
    fs::create_directories(name + "/patcher");
    if (withSkin) writeFile(name + "/patcher/skin_pelora/tessarin.style", "[text]\r\n");
    ASSERT_EQ(::chdir(name.c_str()), 0);
    variant = v;
    settings = PatcherSettings{};
    fillPatcherSettings(settings, v);
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
    config = PatchRunConfig{};
    config.variant = v;
    config.settings = &settings;
    config.httpStallTimeoutMs = 500;
    vfs = RecordingVfs{};
    config.vfs = v == Variant::Pelora ? &vfs : nullptr;
    state.reset(new PatchRunState);
    rec.reset(new testing_support::RecordingFrontEnd);
    setFrontEnd(rec.get());
  }
  std::string mainArchive() const { return settings.mainArchiveName; }
  void publish(const std::string &name, const std::string &content) {
    writeFile(folder() + "/srv/downloads/" + name, content);
  }
  // The list under the variant's own list path.
  void publishList(const std::string &text) { writeFile(folder() + "/srv" + settings.patchListPath, text); }
  std::string scratch() const { return folder() + "/scratch.rar"; }
  // The fatal message of a run that must end fatally.
  std::string runFatal() {
    try {
      runPatchRun(*state, config);
    } catch (const FatalEnd &end) {
      return end.message;
    }
    ADD_FAILURE() << "the run did not end fatally";
    return "";
  }
  std::vector<std::string> boxTexts() const {
    std::vector<std::string> out;
    for (const MessageBoxRequest &b : rec->messageBoxes())
      out.push_back(b.text);
    return out;
  }

  Variant variant = Variant::Pelora;
  PatcherSettings settings{};
  PatchRunConfig config;
  RecordingVfs vfs;
  std::unique_ptr<PatchRunState> state{new PatchRunState};
  std::unique_ptr<HttpTestServer> server;
  std::unique_ptr<testing_support::RecordingFrontEnd> rec;
};

TEST_F(VariantRunTest, TheSameListUnderBothKindRules) {
  const std::string oldMain = grfOf({{"data\\keep.txt", "keep"}, {"data\\old.txt", "old"}});
  publish("p1.grf", grfOf({{"data\\new.txt", "new"}}));
  publish("p2.rar", rarOf(scratch(), {{"fld.txt", "unpacked"}}));
  for (Variant v : {Variant::Classic, Variant::Pelora}) {
    SCOPED_TRACE(variantName(v));
    enterGame(variantName(v), v);
    writeFile(mainArchive(), oldMain);
    // "vfs" and "VFS" are Grf and GrfDelete for the Classic build; "fLd" is Fld for both.
    publishList("1 vfs p1.grf\n2 VFS data\\old.txt*\n3 fLd p2.rar\n");
    EXPECT_EQ(runPatchRun(*state, config), PatchRunEnd::Completed);
    EXPECT_EQ(readFile("fld.txt"), "unpacked");
    EXPECT_EQ(readFile("patcher.file"), "3");
    EXPECT_FALSE(platform::pathExists("p2.rar"));
    if (v == Variant::Classic) {
      EXPECT_EQ(contentsOf(mainArchive()),
                (std::map<std::string, std::string>{{"data\\keep.txt", "keep"}, {"data\\new.txt", "new"}}));
      EXPECT_EQ(readFile("patcher/vfs.bak"), oldMain);
      EXPECT_THAT(boxTexts(), IsEmpty());
      EXPECT_FALSE(platform::pathExists("p1.grf"));
      EXPECT_FALSE(vfs.opened);
    } else {
      // A GRF archive of the VFS kind is refused; the VFS delete goes to the VFS access.
      EXPECT_EQ(readFile(mainArchive()), oldMain);
      EXPECT_THAT(boxTexts(), ElementsAre("Trying to unpack gpf or grf in VFS !"));
      EXPECT_THAT(vfs.removed, ElementsAre("data\\old.txt"));
      EXPECT_TRUE(platform::pathExists("p1.grf"));
    }
  }
}

TEST_F(VariantRunTest, GrfRarPatchIsRepackedAsLooseFilesOrGoesToTheVfs) {
  const std::string bytes = binaryContent();
  publish(
      "p1.rar",
      rarOf(scratch(),
            {{"data\\", ""}, {"data\\a.txt", "alpha"}, {"maps\\", ""}, {"maps\\x.bin", bytes}, {"top.txt", "top"}}));
  const std::string oldMain = grfOf({{"data\\keep.txt", "keep"}});
  for (Variant v : {Variant::Classic, Variant::Pelora}) {
    SCOPED_TRACE(variantName(v));
    enterGame(variantName(v), v);
    writeFile(mainArchive(), oldMain);
    publishList("1 GRF p1.rar\n");
    EXPECT_EQ(runPatchRun(*state, config), PatchRunEnd::Completed);
    EXPECT_THAT(boxTexts(), IsEmpty());
    EXPECT_EQ(readFile("patcher.file"), "1");
    EXPECT_FALSE(platform::pathExists("p1.rar"));
    if (v == Variant::Classic) {
      // Each file under its workspace path, compressed from the file.
      EXPECT_EQ(contentsOf(mainArchive()), (std::map<std::string, std::string>{{"data\\keep.txt", "keep"},
                                                                               {"patcher\\data\\a.txt", "alpha"},
                                                                               {"patcher\\maps\\x.bin", bytes},
                                                                               {"patcher\\top.txt", "top"}}));
      EXPECT_THAT(
          rec->statusTexts(),
          Contains("Status: Repacking files... / From (file)\r\nInfo: patcher\\maps\\x.bin\r\nProgress: 3 of 4"));
      const auto list = testing_support::runCommand({testing_support::binPath("pelora-grf"), "list", mainArchive()});
      EXPECT_EQ(list.status, 0) << list.err;
      for (const char *name : {"\tpatcher\\data\\a.txt\n", "\tpatcher\\maps\\x.bin\n", "\tpatcher\\top.txt\n"})
        EXPECT_THAT(list.out, HasSubstr(name));
      // The workspace holds what it held before, and the backup.
      EXPECT_THAT(treeOf("patcher"),
                  ElementsAre("run.lock", "skin_pelora/", "skin_pelora/tessarin.style", "tmp/", "vfs.bak"));
      EXPECT_FALSE(vfs.opened);
    } else {
      EXPECT_EQ(readFile(mainArchive()), oldMain);
      EXPECT_EQ(vfs.added, (std::map<std::string, std::string>{
                               {"data\\a.txt", "alpha"}, {"maps\\x.bin", bytes}, {"top.txt", "top"}}));
      EXPECT_THAT(rec->statusTexts(), Not(Contains("Status: Repacking files...\r\nInfo:-----\r\nProgress:-----")));
    }
  }
}

TEST_F(VariantRunTest, CleanUpRemovesOnlyTheFoldersItEmpties) {
  struct Case {
    const char *name;
    std::string item;                // the RAR item, '\' between folders
    std::vector<std::string> before; // files in the workspace before the run
    bool skin;                       // the workspace also holds the skin (else nothing, and no backup goes there)
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"alone in its folder", "maps\\x.bin", {}, true, {"patcher/maps"}, {"patcher/skin_pelora"}},
      {"beside another file",
       "maps\\x.bin",
       {"patcher/maps/other.txt"},
       true,
       {"patcher/maps/x.bin"},
       {"patcher/maps/other.txt"}},
      {"beside a folder",
       "maps\\x.bin",
       {"patcher/maps/sub/y.txt"},
       true,
       {"patcher/maps/x.bin"},
       {"patcher/maps/sub/y.txt"}},
      {"a parent folder is not looked at", "a\\b\\c.txt", {}, true, {"patcher/a/b"}, {"patcher/a"}},
      {"below patcher\\data, which the repack removes",
       "data\\a.txt",
       {"patcher/data/older.txt"},
       true,
       {"patcher/data"},
       {}},
      {"in the workspace folder itself", "top.txt", {}, false, {"patcher/top.txt"}, {"patcher"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patch = "p" + std::to_string(++n) + ".rar";
    publish(patch, rarOf(scratch(), {{c.item, "loose"}}));
    enterGame("case" + std::to_string(n), Variant::Classic, c.skin);
    if (!c.skin) settings.backupMainArchive = 0;
    for (const std::string &f : c.before)
      writeFile(f, "already here");
    writeFile(mainArchive(), grfOf({{"a.txt", "a"}}));
    publishList("1 GRF " + patch + "\n");
    EXPECT_EQ(runPatchRun(*state, config), PatchRunEnd::Completed);
    EXPECT_EQ(contentsOf(mainArchive()),
              (std::map<std::string, std::string>{{"a.txt", "a"}, {"patcher\\" + c.item, "loose"}}));
    for (const std::string &p : c.gone)
      EXPECT_FALSE(platform::pathExists(p)) << p;
    for (const std::string &p : c.kept)
      EXPECT_TRUE(platform::pathExists(p)) << p;
    EXPECT_FALSE(platform::pathExists(patch));
    EXPECT_THAT(boxTexts(), IsEmpty());
  }
}

// One folder spelled in two cases is one folder below the workspace: each
// loose file is repacked under its own name and removed again. The repack
// used to look for the second spelling, fail, and leave the run stuck.
TEST_F(VariantRunTest, OneFolderSpelledInTwoCasesIsRepacked) {
  publish("c.rar", rarOf(scratch(), {{"Maps\\a.txt", "a"}, {"maps\\b.txt", "b"}}));
  enterGame("game", Variant::Classic);
  writeFile(mainArchive(), grfOf({{"x.txt", "x"}}));
  publishList("1 GRF c.rar\n");
  EXPECT_EQ(runPatchRun(*state, config), PatchRunEnd::Completed);
  EXPECT_THAT(boxTexts(), IsEmpty());
  EXPECT_EQ(contentsOf(mainArchive()),
            (std::map<std::string, std::string>{
                {"x.txt", "x"}, {"patcher\\Maps\\a.txt", "a"}, {"patcher\\maps\\b.txt", "b"}}));
  EXPECT_FALSE(platform::pathExists("patcher/Maps"));
}

TEST_F(VariantRunTest, RarPatchOfFoldersOnlyEntersNothing) {
  publish("f.rar", rarOf(scratch(), {{"maps\\", ""}, {"maps\\sub\\", ""}}));
  enterGame("game", Variant::Classic);
  const std::string main = grfOf({{"a.txt", "a"}});
  writeFile(mainArchive(), main);
  publishList("1 GRF f.rar\n");
  EXPECT_EQ(runPatchRun(*state, config), PatchRunEnd::Completed);
  // No repack: the mark stays clear.
  EXPECT_EQ(readFile(mainArchive()), main);
  EXPECT_FALSE(platform::pathExists("patcher/vfs.bak"));
  EXPECT_THAT(rec->statusTexts(), Not(Contains("Status: Repacking files...\r\nInfo:-----\r\nProgress:-----")));
  // The folders stay below the workspace; the patch file goes at the end.
  EXPECT_TRUE(platform::isFolder("patcher/maps/sub"));
  EXPECT_FALSE(platform::pathExists("f.rar"));
  EXPECT_EQ(readFile("patcher.file"), "1");
}

TEST_F(VariantRunTest, GuideScenesAndBarColoursOfEachProgram) {
  const std::string a = rarOf(scratch(), {{"a.txt", std::string(250, 'a')}});
  const std::string b = rarOf(scratch(), {{"b.txt", "b"}});
  publish("a.rar", a);
  publish("b.rar", b);
  for (Variant v : {Variant::Classic, Variant::Pelora}) {
    SCOPED_TRACE(variantName(v));
    enterGame(variantName(v), v);
    writeFile("b.rar", b); // already here with the announced size
    publishList("1 FLD a.rar\n2 FLD b.rar\n");
    EXPECT_EQ(runPatchRun(*state, config), PatchRunEnd::Completed);
    const std::vector<std::string> progress = rec->progressEvents();
    // Range and position are the same for both; only the full build sends its colours.
    EXPECT_THAT(progress, Contains("range 0 100"));
    EXPECT_THAT(progress, Contains("pos 100"));
    EXPECT_THAT(progress, Contains("range 0 1"));
    if (v == Variant::Classic) {
      EXPECT_THAT(progress, Not(Contains("colours")));
      // No patching-finished scene: patcher.file follows the completion status.
      EXPECT_THAT(rec->guideEvents(), ElementsAre(1));
    } else {
      EXPECT_THAT(progress, Contains("colours"));
      EXPECT_THAT(rec->guideEvents(), ElementsAre(1, 3));
    }
    EXPECT_EQ(rec->statusTexts().back(), "Status: Patch process complete at number 2.\r\nInfo:-----\r\nProgress:-----");
    EXPECT_EQ(readFile("patcher.file"), "2");
  }
}

TEST_F(VariantRunTest, DeleteGuardNamesEachProgramsFolder) {
  struct Case {
    Variant variant;
    const char *line; // the delete instruction after a folder patch
    std::string message;
    bool patchKept; // the folder patch is still there for the next start
  } cases[] = {
      {Variant::Classic, "2 FLD ..\\outside.txt*",
       "Security alert: trying to delete a file above the Tessarin directory \"..\\outside.txt\"", true},
      {Variant::Classic, "2 FLD *", "Security alert: trying to delete the Tessarin directory", true},
      {Variant::Pelora, "2 FLD ..\\outside.txt*",
       "Security alert: trying to delete a file above the patcher directory \"..\\outside.txt\"", false},
      {Variant::Pelora, "2 FLD *", "Security alert: trying to delete the patcher directory", false},
  };
  publish("a.rar", rarOf(scratch(), {{"a.txt", "a"}}));
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(variantName(c.variant)) + " " + c.line);
    enterGame("case" + std::to_string(++n), c.variant);
    writeFile("../outside.txt", "outside");
    publishList(std::string("1 FLD a.rar\n") + c.line + "\n");
    EXPECT_EQ(runFatal(), c.message);
    EXPECT_EQ(readFile("a.txt"), "a");
    EXPECT_EQ(platform::pathExists("a.rar"), c.patchKept);
    EXPECT_EQ(readFile("../outside.txt"), "outside");
    EXPECT_FALSE(platform::pathExists("patcher.file"));
  }
}

TEST_F(VariantRunTest, PeloraPatchFollowsTheClassicRulesWithItsOption) {
  using testing_support::binPath;
  using testing_support::runCommand;
  publish("p1.rar", rarOf(scratch(), {{"data\\", ""}, {"data\\a.txt", "alpha"}, {"maps\\x.bin", "x"}}));
  publish("p2.rar", rarOf(scratch(), {{"fld.txt", "unpacked"}}));
  enterGame("game", Variant::Classic);
  writeFile(mainArchive(), grfOf({{"data\\keep.txt", "keep"}}));
  // The Classic list: "VFS" is a Grf patch there, whose RAR files are repacked.
  publishList("1 VFS p1.rar\n2 fld p2.rar\n");
  const auto run = runCommand({binPath("pelora-patch"), "--classic", "--server", server->url()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Status: Patch process complete at number 2."));
  const auto list = runCommand({binPath("pelora-grf"), "list", mainArchive()});
  EXPECT_EQ(list.status, 0) << list.err;
  for (const char *name : {"\tdata\\keep.txt\n", "\tpatcher\\data\\a.txt\n", "\tpatcher\\maps\\x.bin\n"})
    EXPECT_THAT(list.out, HasSubstr(name));
  EXPECT_EQ(readFile("fld.txt"), "unpacked");
  EXPECT_EQ(readFile("patcher.file"), "2");
  EXPECT_THAT(treeOf("patcher"),
              ElementsAre("run.lock", "skin_pelora/", "skin_pelora/tessarin.style", "tmp/", "vfs.bak"));
  for (const char *gone : {"p1.rar", "p2.rar"})
    EXPECT_FALSE(platform::pathExists(gone)) << gone;
}

} // namespace
