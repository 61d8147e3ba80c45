#include "platform/guarded_folder.h"
#include "support/test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;
using platform::CommitMode;
using platform::EntryType;
using platform::GuardedFolder;

namespace {

// Every file below ROOT, relative, sorted ("dir/" for folders, "name@" for links).
std::vector<std::string> treeOf(const fs::path &root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink())
      out.push_back(rel + "@");
    else if (it->is_directory())
      out.push_back(rel + "/");
    else
      out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool writeVia(const GuardedFolder &folder, const std::string &path, const std::string &content) {
  platform::TempFile temp = folder.createTemporary();
  if (!temp.valid() || !temp.write(content.data(), content.size())) return false;
  return temp.commit(path);
}

} // namespace

// Each test runs twice: with openat2 where the kernel has it, and with the
// openat walk alone, as on a kernel without it.
class GuardedFolderTest : public TempFolderTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    GuardedFolder::forceWalkForTesting(GetParam());
    // The game folder is "game"; "outside" stands for everything around it.
    fs::create_directories("game");
    fs::create_directories("outside");
    writeFile("outside/victim.txt", "victim");
  }
  void TearDown() override {
    GuardedFolder::forceWalkForTesting(false);
    TempFolderTest::TearDown();
  }
  std::string gamePath() const { return folder() + "/game"; }
  std::vector<std::string> outsideTree() const { return treeOf(folder() + "/outside"); }
};

INSTANTIATE_TEST_SUITE_P(Resolution, GuardedFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Walk" : "Openat2"; });

// Links planted below the game folder (as a hostile patch would) never carry
// a write, a folder, a rename or a delete out of it, whatever their chain.
TEST_P(GuardedFolderTest, LinksAreNeverFollowedOut) {
  struct Case {
    const char *name;
    std::function<void()> plant; // run in the game folder
    const char *path;            // what the operations are given
  };
  const std::string outside = folder() + "/outside";
  const Case cases[] = {
      {"chain a->. then a/b->..",
       [] {
         fs::create_symlink(".", "a");
         fs::create_symlink("..", "a/b");
       },
       "b\\victim.txt"},
      {"chain through the first link",
       [] {
         fs::create_symlink(".", "a");
         fs::create_symlink("..", "a/b");
       },
       "a\\b\\victim.txt"},
      {"b->. and c->b/x/../..",
       [] {
         fs::create_symlink(".", "b");
         fs::create_symlink("b/x/../..", "c");
       },
       "c\\victim.txt"},
      {"deep b/b/b/b/x/../../../../..",
       [] {
         fs::create_symlink(".", "b");
         fs::create_directory("x");
         fs::create_symlink("b/b/b/b/x/../../../../..", "d");
       },
       "d/victim.txt"},
      {"absolute link", [outside] { fs::create_directory_symlink(outside, "abs"); }, "abs\\victim.txt"},
      {"link in another case", [outside] { fs::create_directory_symlink(outside, "Data"); }, "data\\victim.txt"},
      {"link deeper down",
       [outside] {
         fs::create_directories("sub/deeper");
         fs::create_directory_symlink(outside, "sub/deeper/out");
       },
       "sub\\deeper\\out\\victim.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("game");
    fs::create_directories("game");
    fs::current_path("game");
    c.plant();
    fs::current_path("..");
    const auto before = outsideTree();
    GuardedFolder game(gamePath());
    ASSERT_TRUE(game.valid());

    EXPECT_FALSE(writeVia(game, c.path, "hostile"));
    EXPECT_FALSE(game.writeFileAtomically(c.path, "hostile"));
    EXPECT_FALSE(game.createFolders(std::string(c.path) + "/new"));
    EXPECT_FALSE(game.deleteFile(c.path));
    EXPECT_FALSE(game.deleteTree(c.path));
    EXPECT_FALSE(game.openForReading(c.path).valid());
    EXPECT_FALSE(game.openForAppending(c.path).valid());
    const std::string path = c.path;
    EXPECT_FALSE(game.listFolder(path.substr(0, path.find_last_of("/\\"))).has_value());
    EXPECT_FALSE(game.resolve(c.path).has_value());
    writeFile("game/mine.txt", "mine");
    EXPECT_FALSE(game.rename("mine.txt", c.path, CommitMode::Replace));
    EXPECT_EQ(readFile("outside/victim.txt"), "victim");
    EXPECT_EQ(outsideTree(), before);
  }
}

TEST_P(GuardedFolderTest, PathsThatClimbOutAreRefused) {
  GuardedFolder game(gamePath());
  struct Case {
    const char *path;
    int error;
  } cases[] = {
      {"..\\outside\\victim.txt", EXDEV},
      {"a/../../outside/victim.txt", EXDEV},
      {"..", EXDEV},
      {"/etc/passwd", EXDEV},
      {"\\outside\\victim.txt", EXDEV},
      {"C:\\victim.txt", EXDEV},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_FALSE(writeVia(game, c.path, "hostile"));
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(game.deleteTree(c.path));
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(readFile("outside/victim.txt"), "victim");
  // ".." that stays inside is applied as written, "." passed over.
  ASSERT_TRUE(writeVia(game, "sub\\..\\.\\x.txt", "x"));
  EXPECT_EQ(readFile("game/x.txt"), "x");
}

// The game folder's own path is taken as it is: a backslash in it is a
// character of a name, not a separator.
TEST_P(GuardedFolderTest, BackslashInTheGameFolderPathIsKept) {
  fs::create_directories("p/a\\b");
  writeFile("p/a/b/victim/keep.txt", "keep");
  writeFile("p/a/b/old.txt", "old");
  GuardedFolder game(folder() + "/p/a\\b");
  ASSERT_TRUE(game.valid());
  EXPECT_FALSE(game.deleteTree("victim\\"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(game.deleteFile("old.txt"));
  ASSERT_TRUE(game.createFolders("new"));
  ASSERT_TRUE(writeVia(game, "new\\file.txt", "new"));
  EXPECT_EQ(readFile("p/a\\b/new/file.txt"), "new");
  EXPECT_EQ(readFile("p/a/b/victim/keep.txt"), "keep");
  EXPECT_EQ(readFile("p/a/b/old.txt"), "old");
}

// Windows names keep their meaning: an existing component is matched without
// regard to ASCII case (the exact spelling first); missing ones are created
// as spelled.
TEST_P(GuardedFolderTest, NamesAreMatchedIgnoringAsciiCase) {
  writeFile("game/Data/Foo.TXT", "old");
  writeFile("game/both/a.txt", "lower");
  writeFile("game/both/A.TXT", "upper");
  writeFile("game/Caf\xc3\xa9.txt", "accent");
  GuardedFolder game(gamePath());
  struct Case {
    const char *path;
    const char *onDisk;
  } cases[] = {
      {"data\\foo.txt", "Data/Foo.TXT"},
      {"DATA/FOO.txt", "Data/Foo.TXT"},
      {"both\\a.txt", "both/a.txt"},              // exact first
      {"both\\A.TXT", "both/A.TXT"},              // exact first
      {"BOTH\\a.Txt", "both/A.TXT"},              // otherwise the first in byte order
      {"data\\New\\Bar.txt", "Data/New/Bar.txt"}, // missing parts as spelled
      {"caf\xc3\xa9.txt", "Caf\xc3\xa9.txt"},     // ASCII letters only
      {"CAF\xc3\x89.txt", "CAF\xc3\x89.txt"},     // a non-ASCII letter is not folded
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(game.resolve(c.path).value_or("<none>"), c.onDisk);
  }
  // A patch replaces, and a delete removes, the file the game sees.
  ASSERT_TRUE(writeVia(game, "data\\foo.txt", "new"));
  EXPECT_FALSE(writeVia(game, "data\\missing\\x.txt", "x"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(readFile("game/Data/Foo.TXT"), "new");
  ASSERT_TRUE(game.createFolders("DATA\\new\\deeper"));
  ASSERT_TRUE(writeVia(game, "data\\NEW\\Deeper\\x.txt", "x"));
  EXPECT_EQ(treeOf("game/Data"), (std::vector<std::string>{"Foo.TXT", "new/", "new/deeper/", "new/deeper/x.txt"}));
  EXPECT_TRUE(game.deleteFile("DATA\\FOO.TXT"));
  EXPECT_FALSE(fs::exists("game/Data/Foo.TXT"));
  const auto st = game.stat("data\\new\\DEEPER\\X.TXT");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->type, EntryType::File);
  EXPECT_EQ(st->size, 1u);
  EXPECT_EQ(game.listFolder("DATA").value_or(std::vector<std::string>{}), std::vector<std::string>{"new"});
}

// A folder listed once for a name in another case is remembered. Names the
// guarded folder itself adds are matched at once, however soon after the
// listing; another program's changes move the folder's times and make it be
// listed again; a remembered name that is gone is checked on disk.
TEST_P(GuardedFolderTest, RememberedFolderNamesFollowEveryChange) {
  fs::create_directories("game/Data");
  GuardedFolder game(gamePath());
  // Moves the folder's times as a later clock tick would, after a change
  // made beside the guarded folder.
  const auto changedOutside = [](const char *folderPath) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folderPath, times, 0), 0);
  };
  struct Step {
    const char *what;
    std::function<void()> act;
  } const steps[] = {
      {"a new name lists the folder", [&] { ASSERT_TRUE(writeVia(game, "data\\First.txt", "1")); }},
      {"own commit, then another case", [&] { ASSERT_TRUE(writeVia(game, "DATA\\first.TXT", "2")); }},
      {"own folder, then another case", [&] { ASSERT_TRUE(game.createFolders("data\\Sub")); }},
      {"own folder in another case", [&] { ASSERT_TRUE(writeVia(game, "data\\SUB\\x.txt", "x")); }},
      {"own link, then another case", [&] { ASSERT_TRUE(game.linkFile("data\\first.txt", "data\\Second.txt")); }},
      {"replaces the link's name", [&] { ASSERT_TRUE(writeVia(game, "data\\SECOND.txt", "3")); }},
      {"own rename, then another case",
       [&] { ASSERT_TRUE(game.rename("data\\second.txt", "data\\Third.txt", CommitMode::NoReplace)); }},
      {"replaces the renamed file", [&] { ASSERT_TRUE(writeVia(game, "data\\third.TXT", "4")); }},
      {"own appending file",
       [&] {
         ASSERT_TRUE(game.openForAppending("data\\Log.txt").valid());
         ASSERT_TRUE(writeVia(game, "data\\LOG.TXT", "5"));
       }},
      {"another program's file",
       [&] {
         writeFile("game/Data/Outside.txt", "o");
         changedOutside("game/Data");
         ASSERT_TRUE(writeVia(game, "data\\outside.TXT", "6"));
       }},
      {"another program's delete",
       [&] {
         fs::remove("game/Data/Outside.txt");
         ASSERT_TRUE(writeVia(game, "data\\outside.TXT", "7"));
       }},
      {"own delete, then a new spelling",
       [&] {
         ASSERT_TRUE(game.deleteFile("data\\LOG.txt"));
         ASSERT_TRUE(writeVia(game, "data\\log.TXT", "8"));
       }},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
  }
  EXPECT_EQ(treeOf("game/Data"),
            (std::vector<std::string>{"First.txt", "Sub/", "Sub/x.txt", "Third.txt", "log.TXT", "outside.TXT"}));
  EXPECT_EQ(readFile("game/Data/First.txt"), "2");
  EXPECT_EQ(readFile("game/Data/Third.txt"), "4");
  EXPECT_EQ(readFile("game/Data/outside.TXT"), "7");
}

TEST_P(GuardedFolderTest, TemporaryFilesLiveInTheWorkspaceAndCommitByRename) {
  GuardedFolder game(gamePath());
  {
    platform::TempFile dropped = game.createTemporary();
    ASSERT_TRUE(dropped.valid());
    EXPECT_EQ(dropped.path().rfind("patcher/tmp/", 0), 0u) << dropped.path();
    ASSERT_TRUE(dropped.write("x", 1));
  }
  // Not committed: gone with the object.
  EXPECT_EQ(treeOf("game"), (std::vector<std::string>{"patcher/", "patcher/tmp/"}));

  writeFile("game/target.txt", "old");
  platform::TempFile keep = game.createTemporary();
  ASSERT_TRUE(keep.write("new", 3));
  EXPECT_FALSE(keep.commit("target.txt", CommitMode::NoReplace));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile("game/target.txt"), "old");

  platform::TempFile replace = game.createTemporary();
  ASSERT_TRUE(replace.write("new", 3));
  ASSERT_TRUE(replace.commit("target.txt", CommitMode::Replace));
  EXPECT_EQ(readFile("game/target.txt"), "new");

  ASSERT_TRUE(game.writeFileAtomically("patcher.file", "42"));
  EXPECT_EQ(readFile("game/patcher.file"), "42");
  // Nothing is left in the workspace by a failed or a good commit.
  EXPECT_EQ(game.listFolder("patcher\\tmp").value_or(std::vector<std::string>{"<none>"}), std::vector<std::string>{});

  // A commit over a link replaces the link itself.
  fs::create_symlink(folder() + "/outside/victim.txt", "game/linked.txt");
  ASSERT_TRUE(writeVia(game, "linked.txt", "mine"));
  EXPECT_FALSE(fs::is_symlink("game/linked.txt"));
  EXPECT_EQ(readFile("outside/victim.txt"), "victim");
}

// A file taken as a temporary file leaves its place, keeps its bytes to be
// written over, and commits like any other; a link or a folder is never
// taken.
TEST_P(GuardedFolderTest, TakeAsTemporaryMovesTheFileIntoTheWorkspace) {
  writeFile("game/patcher/Data/old.bin", "0123456789");
  fs::create_symlink(folder() + "/outside/victim.txt", "game/patcher/link.bin");
  GuardedFolder game(gamePath());
  platform::TempFile temp = game.takeAsTemporary("patcher\\data\\OLD.bin");
  ASSERT_TRUE(temp.valid());
  EXPECT_FALSE(fs::exists("game/patcher/Data/old.bin"));
  EXPECT_EQ(temp.path().rfind("patcher/tmp/", 0), 0u) << temp.path();
  ASSERT_TRUE(temp.write("abc", 3));
  ASSERT_TRUE(temp.file().truncate(3));
  ASSERT_TRUE(temp.commit("patcher\\data\\new.bin"));
  EXPECT_EQ(readFile("game/patcher/Data/new.bin"), "abc");
  // The folder's remembered names know the move: the old name is free.
  ASSERT_TRUE(writeVia(game, "patcher\\DATA\\Old.BIN", "again"));
  EXPECT_EQ(treeOf("game/patcher/Data"), (std::vector<std::string>{"Old.BIN", "new.bin"}));

  EXPECT_FALSE(game.takeAsTemporary("patcher\\link.bin").valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(fs::is_symlink("game/patcher/link.bin"));
  EXPECT_FALSE(game.takeAsTemporary("patcher\\data").valid());
  EXPECT_FALSE(game.takeAsTemporary("patcher\\missing.bin").valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(readFile("outside/victim.txt"), "victim");
  EXPECT_EQ(game.listFolder("patcher\\tmp").value_or(std::vector<std::string>{"<none>"}), std::vector<std::string>{});
}

// A commit that fails can keep the temporary file for a second name.
TEST_P(GuardedFolderTest, TryCommitKeepsTheFileForAnotherName) {
  GuardedFolder game(gamePath());
  writeFile("game/file", "a file where a folder is named");
  platform::TempFile temp = game.createTemporary();
  ASSERT_TRUE(temp.write("content", 7));
  EXPECT_FALSE(temp.tryCommit("file\\x.txt"));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(game.listFolder("patcher\\tmp")->size(), 1u);
  EXPECT_FALSE(temp.tryCommit("..\\x.txt"));
  EXPECT_EQ(errno, EXDEV);
  ASSERT_TRUE(temp.tryCommit("x.txt"));
  EXPECT_EQ(readFile("game/x.txt"), "content");
  EXPECT_EQ(game.listFolder("patcher\\tmp")->size(), 0u);
  EXPECT_FALSE(temp.tryCommit("y.txt")); // committed once only
  EXPECT_EQ(errno, EBADF);

  platform::TempFile dropped = game.createTemporary();
  ASSERT_TRUE(dropped.write("x", 1));
  EXPECT_FALSE(dropped.tryCommit("file\\y.txt"));
  dropped.discard();
  EXPECT_EQ(game.listFolder("patcher\\tmp")->size(), 0u);
}

// Appending creates the file as spelled, keeps what is there, and never
// opens a link.
TEST_P(GuardedFolderTest, OpenForAppendingAddsToTheFile) {
  GuardedFolder game(gamePath());
  fs::create_directories("game/Patcher");
  writeFile("game/Patcher/Error.LOG", "one\n");
  for (const char *line : {"two\n", "three\n"}) {
    platform::File log = game.openForAppending("patcher\\error.log");
    ASSERT_TRUE(log.valid());
    ASSERT_TRUE(log.write(line, std::strlen(line)));
  }
  EXPECT_EQ(readFile("game/Patcher/Error.LOG"), "one\ntwo\nthree\n");
  EXPECT_TRUE(game.openForAppending("New.log").valid());
  EXPECT_TRUE(fs::exists("game/New.log"));
  fs::create_symlink(folder() + "/outside/victim.txt", "game/linked.log");
  EXPECT_FALSE(game.openForAppending("linked.log").valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(game.openForAppending("missing\\x.log").valid());
  EXPECT_EQ(readFile("outside/victim.txt"), "victim");
}

TEST_P(GuardedFolderTest, RenameReplacesOrFailsWhenTheTargetExists) {
  GuardedFolder game(gamePath());
  writeFile("game/a.txt", "A");
  writeFile("game/b.txt", "B");
  EXPECT_FALSE(game.rename("a.txt", "B.TXT", CommitMode::NoReplace));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile("game/a.txt"), "A");
  EXPECT_EQ(readFile("game/b.txt"), "B");
  ASSERT_TRUE(game.rename("A.txt", "b.TXT", CommitMode::Replace));
  EXPECT_EQ(readFile("game/b.txt"), "A");
  EXPECT_FALSE(fs::exists("game/a.txt"));
  EXPECT_FALSE(game.rename("b.txt", "moved\\into\\c.txt", CommitMode::NoReplace));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(game.createFolders("moved\\into"));
  ASSERT_TRUE(game.rename("b.txt", "moved\\into\\c.txt", CommitMode::NoReplace));
  EXPECT_EQ(readFile("game/moved/into/c.txt"), "A");
  EXPECT_FALSE(game.rename("missing.txt", "d.txt", CommitMode::Replace));
  EXPECT_EQ(errno, ENOENT);
}

// A second name for a file (the main archive's backup): the file stays, an
// existing name is never replaced, a link is linked as itself.
TEST_P(GuardedFolderTest, LinkFileMakesASecondNameAndNeverReplaces) {
  GuardedFolder game(gamePath());
  writeFile("game/Main.grf", "main");
  writeFile("game/patcher/old.bak", "old");
  fs::create_symlink(folder() + "/outside/victim.txt", "game/out");
  ASSERT_TRUE(game.linkFile("main.GRF", "patcher\\vfs.bak"));
  EXPECT_EQ(readFile("game/patcher/vfs.bak"), "main");
  EXPECT_EQ(fs::hard_link_count("game/Main.grf"), 2u);
  EXPECT_FALSE(game.linkFile("Main.grf", "PATCHER\\OLD.BAK"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile("game/patcher/old.bak"), "old");
  EXPECT_FALSE(game.linkFile("missing", "patcher\\x"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(game.linkFile("Main.grf", "..\\outside\\copy"));
  EXPECT_FALSE(game.linkFile("..\\outside\\victim.txt", "copy"));
  ASSERT_TRUE(game.linkFile("out", "out2"));
  EXPECT_TRUE(fs::is_symlink("game/out2"));
  EXPECT_EQ(outsideTree(), std::vector<std::string>{"victim.txt"});
}

TEST_P(GuardedFolderTest, DeleteTreeRemovesLinksAndNeverFollowsThem) {
  writeFile("game/tree/a/b/c.txt", "c");
  fs::create_directory_symlink(folder() + "/outside", "game/tree/a/out");
  fs::create_symlink(folder() + "/outside/victim.txt", "game/tree/victim.txt");
  fs::create_directory_symlink(folder() + "/outside", "game/toplink");
  GuardedFolder game(gamePath());
  ASSERT_TRUE(game.deleteTree("TREE\\"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("game/tree")));
  // A link named itself is removed, not what it points to.
  ASSERT_TRUE(game.deleteTree("toplink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("game/toplink")));
  EXPECT_EQ(outsideTree(), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(readFile("outside/victim.txt"), "victim");

  // The game folder itself is never deleted, nor is a folder by deleteFile.
  writeFile("game/dir/x", "x");
  EXPECT_FALSE(game.deleteTree(""));
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(game.deleteTree("dir\\.."));
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(game.deleteFile("dir"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(game.deleteTree("missing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(fs::exists("game/dir/x"));
}

TEST_P(GuardedFolderTest, FilesWhereFoldersAreNamedAreNotWalkedThrough) {
  writeFile("game/file", "f");
  GuardedFolder game(gamePath());
  EXPECT_FALSE(game.createFolders("file\\sub"));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(game.createFolders("file"));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(writeVia(game, "file\\x.txt", "x"));
  EXPECT_EQ(readFile("game/file"), "f");
}
