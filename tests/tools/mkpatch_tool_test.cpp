// pelora-mkpatch: the patch it makes, published on a stock nginx and applied
// by pelora-patch, turns a copy of the old release into the new one; names
// the launcher would refuse are refused before anything is written.
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace testing_support;

namespace {

// Each test starts in an empty working folder, so the relative paths below, and those in the
// expected messages, need no cleaning up between tests.
class MkpatchTool : public TempFolderTest {};

CommandResult mkpatch(std::vector<std::string> args) {
  args.insert(args.begin(), binPath("pelora-mkpatch"));
  return runCommand(args);
}

// Every folder ("name/") and file ("name size first bytes") below ROOT, sorted;
// the launcher's own files are left out.
std::string treeText(const std::string &root) {
  // The last field of a file's line is a hash of its whole content, so a change that keeps the
  // size still shows. std::hash need only agree with itself within one run of a program, so these
  // texts are for comparing two trees in the same test, not for storing.
  std::vector<std::string> lines;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string name = fs::relative(it->path(), root).generic_string();
    // Names are relative to ROOT, so this matches at the top level alone; a "patcher" folder
    // deeper down is listed. Without the call below, the walk would still go into the folder and
    // list its files.
    if (name == "patcher" || name == "patcher.file") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      lines.push_back(name + "/");
    else
      lines.push_back(name + " " + std::to_string(fs::file_size(it->path())) + " " +
                      std::to_string(std::hash<std::string>()(readFile(it->path().string()))));
  }
  // Folder iteration has no set order; without sorting, equal trees could give different texts.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run and
// platform, while two seeds give different content of equal size.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char &c : s)
    c = static_cast<char>(random());
  return s;
}

} // namespace

// The two trees differ in one way per file: changed, changed at the same size, removed, removed
// with its folder, added, and a file replaced by a folder. The patch and list are checked first,
// then the result of applying them.
TEST_F(MkpatchTool, FolderPatchRoundTripThroughNginx) {
  for (const char *dir :
       {"old/data/gone/deep", "old/keep", "old/patcher", "new/data", "new/keep", "new/swap", "srv/downloads/2026"})
    fs::create_directories(dir);
  writeFile("old/keep/same.txt", "same");
  writeFile("new/keep/same.txt", "same");
  writeFile("old/data/cfg.ini", "v=1\r\n");
  writeFile("new/data/cfg.ini", "v=2\r\n");
  writeFile("old/data/gone/deep/f.txt", "gone");
  writeFile("old/removed.txt", "old");
  writeFile("old/big.bin", noise(300000, 1));
  writeFile("new/big.bin", noise(300000, 2));            // same size, other bytes
  writeFile("old/swap", "a file that becomes a folder"); // a file in old ...
  writeFile("new/swap/inside.txt", "... a folder in new");
  writeFile("new/added.txt", "new");
  // The launcher's own files exist in the old tree alone, yet the list expected below has no
  // delete line for them.
  writeFile("old/patcher/error.log", "the launcher's own");
  writeFile("old/patcher.file", "4");
  // The copy brings patcher.file with it, so the game folder stands at 4 and the run takes up the
  // list from 5. The file of entry 4 is not created on the server.
  fs::copy("old", "game", fs::copy_options::recursive);
  writeFile("srv/downloads/patchlist1.txt", "# release notes below\n4 FLD 2026/base.grf\n");
  // The list's earlier patch is already applied in the game folder.

  const CommandResult r = mkpatch({"--list", "srv/downloads/patchlist1.txt", "--list-path", "2026/r5.grf", "old", "new",
                                   "srv/downloads/2026/r5.grf"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The four are data/cfg.ini, big.bin, swap/inside.txt and added.txt; keep/same.txt is equal in
  // both trees and stays out.
  EXPECT_EQ(r.err, "pelora-mkpatch: 4 file(s) written to srv/downloads/2026/r5.grf\n");
  const std::string patch = readFile("srv/downloads/2026/r5.grf");
  // sha256sum prints 64 hex digits, then the file name.
  const std::string sha = runCommand({"/usr/bin/sha256sum", "srv/downloads/2026/r5.grf"}).out.substr(0, 64);
  // Numbers go on from the list's last one, 4. The delete lines come before the patch: the file
  // swap has to be gone before a folder of that name can be made. The whole of data\gone goes with
  // one line, although its file lies a level deeper.
  const std::string lines =
      "5 FLD data\\gone\\*\n6 FLD removed.txt*\n7 FLD swap*\n8 FLD 2026/r5.grf size=" + std::to_string(patch.size()) +
      " sha256=" + sha + "\n";
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(readFile("srv/downloads/patchlist1.txt"), "# release notes below\n4 FLD 2026/base.grf\n" + lines);
  // 26 characters are the header line, its line end and the first character of the line after it.
  EXPECT_EQ(runCommand({binPath("pelora-grf"), "list", "srv/downloads/2026/r5.grf"}).out.substr(0, 26),
            "version 0x200, 4 entries\n0");

  NginxServer nginx(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(nginx.running()) << readFile(folder() + "/nginx/error.log");
  const CommandResult run = runCommand({binPath("pelora-patch"), "--dir", folder() + "/game", "--server", nginx.url()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The number of the last list entry, so the three deletes and the patch are all counted as done.
  EXPECT_EQ(readFile("game/patcher.file"), "8");
  // Folders are part of the text, so data/gone left behind empty would fail here.
  EXPECT_EQ(treeText("game"), treeText("new"));
}

TEST_F(MkpatchTool, MainArchivePatchRoundTripThroughNginx) {
  for (const char *dir : {"oldc/sprite", "newc/sprite", "srv/downloads", "game"})
    fs::create_directories(dir);
  writeFile("oldc/sprite/a.spr", noise(5000, 3));
  writeFile("oldc/sprite/dropped.spr", "dropped");
  writeFile("oldc/same.txt", "same");
  writeFile("newc/sprite/a.spr", noise(5000, 4));
  writeFile("newc/same.txt", "same");
  writeFile("newc/sprite/new.spr", "new");
  ASSERT_EQ(runCommand({binPath("pelora-grf"), "pack", "oldc", "old.grf"}).status, 0);
  ASSERT_EQ(runCommand({binPath("pelora-grf"), "pack", "newc", "new.grf"}).status, 0);
  // The game holds the old archive under another name, which --main-archive passes to the
  // launcher.
  fs::copy_file("old.grf", "game/data.grf");

  // From the two archives themselves.
  const CommandResult r = mkpatch(
      {"--kind", "grf", "--list", "srv/downloads/patchlist1.txt", "old.grf", "new.grf", "srv/downloads/sprites.grf"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The list does not exist yet, so numbering starts at 1, with the delete before the patch. The
  // rest of the second line depends on the packed bytes and is left open.
  EXPECT_THAT(r.out, ::testing::StartsWith("1 GRF sprite\\dropped.spr*\n2 GRF sprites.grf size="));

  NginxServer nginx(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(nginx.running()) << readFile(folder() + "/nginx/error.log");
  const CommandResult run = runCommand(
      {binPath("pelora-patch"), "--dir", folder() + "/game", "--server", nginx.url(), "--main-archive", "data.grf"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The archives are compared by their unpacked content, since a merged one need not be laid out
  // like a freshly packed one.
  ASSERT_EQ(runCommand({binPath("pelora-grf"), "extract", "game/data.grf", "got"}).status, 0);
  EXPECT_EQ(treeText("got"), treeText("newc"));
  EXPECT_FALSE(fs::exists("game/sprites.grf")); // the patch file is deleted after the merge
}

TEST_F(MkpatchTool, RefusalsAndNothingChanged) {
  for (const char *dir : {"old", "new/patcher"})
    fs::create_directories(dir);
  writeFile("old/a.txt", "a");
  writeFile("new/a.txt", "a");
  // Present in the new tree alone, so it would count as an added file if it were not passed over.
  writeFile("new/patcher/error.log", "the launcher's own, passed over");
  const CommandResult same = mkpatch({"old", "new", "p.grf"});
  // Equal releases are no error: status 0, no list lines, and a note on standard error.
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(same.err, "pelora-mkpatch: nothing changed; no patch written\n");
  EXPECT_FALSE(fs::exists("p.grf"));

  // From here on the trees hold two separate faults. Both must be reported in one run, so the tool
  // may not stop at the first.
  writeFile("new/3DDATA.VFS", "the main archive");
  writeFile("old/my file.txt", "a name a delete line cannot hold");
  const CommandResult refused = mkpatch({"old", "new", "p.grf"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "pelora-mkpatch: 3DDATA.VFS: refused, it is the main archive (make a patch of its "
                         "contents with --kind grf)\n"
                         "pelora-mkpatch: my file.txt: gone from the new release, but a delete line cannot name it "
                         "(blanks, '#' or '//')\n"
                         "pelora-mkpatch: no patch written\n");
  EXPECT_FALSE(fs::exists("p.grf"));

  // The trees still hold the two refused names from above, yet each message here is about the
  // arguments alone: these checks come before the releases are compared. Bad usage gives 2; a
  // well-formed command with a name the launcher could not use gives 1. With --changed, two
  // operands are enough, so "x" is extra.
  const struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"old", "new", "client.v2.grf"},
       "pelora-mkpatch: the launcher takes the extension of 'client.v2.grf' after its first dot ('v2.grf') and would "
       "skip the patch; name it NAME.grf\n",
       1},
      {{"old", "new", "p.rar"},
       "pelora-mkpatch: the launcher takes the extension of 'p.rar' after its first dot ('rar') and would skip the "
       "patch; name it NAME.grf\n",
       1},
      {{"--list-path", "a b.grf", "old", "new", "p.grf"},
       "pelora-mkpatch: the list path 'a b.grf' cannot be written in a list (no blanks, '#', '//' or a trailing "
       "'*')\n",
       1},
      {{"--kind", "vfs", "old", "new", "p.grf"},
       "pelora-mkpatch: option '--kind' wants fld or grf, not 'vfs'; try 'pelora-mkpatch --help'\n",
       2},
      {{"old", "new"}, "pelora-mkpatch: missing PATCH; try 'pelora-mkpatch --help'\n", 2},
      {{"--changed", "new", "p.grf", "x"}, "pelora-mkpatch: extra operand 'x'; try 'pelora-mkpatch --help'\n", 2},
  };
  for (const auto &c : cases) {
    const CommandResult r = mkpatch(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status) << c.err;
  }
}

// Releases the launcher would get wrong are refused before anything is
// written, each with its exact message: names one game folder cannot hold
// apart, a local name the list already uses (the checker would then reject
// the list the maker just edited), a folder given as PATCH.
TEST_F(MkpatchTool, ReleasesThePlayerWouldGetWrongAreRefused) {
  // The rows with names differing in case need a file system that keeps such names apart.
  // "nowhere/" does not exist: the slash alone marks it as a folder.
  const struct {
    const char *what;
    std::vector<std::string> files; // below new/
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"two files differing in case",
       {"Data/x.txt", "data/x.txt", "README.txt", "readme.txt"},
       {"old", "new", "p.grf"},
       "pelora-mkpatch: Data\\x.txt and data\\x.txt: the names differ only in case, and the game folder holds one "
       "of them (rename one)\n"
       "pelora-mkpatch: README.txt and readme.txt: the names differ only in case, and the game folder holds one of "
       "them (rename one)\n"
       "pelora-mkpatch: no patch written\n"},
      {"a file and a folder differing in case",
       {"Maps/m.txt", "maps"},
       {"old", "new", "p.grf"},
       "pelora-mkpatch: Maps\\ and maps: the names differ only in case, and the game folder holds one of them "
       "(rename one)\n"
       "pelora-mkpatch: no patch written\n"},
      {"a local name the list uses",
       {"a.txt"},
       {"--list", "list.txt", "--list-path", "2027/R5.grf", "old", "new", "p.grf"},
       "pelora-mkpatch: the patch's local name 'R5.grf' is already used on line 2 of list.txt (2026/r5.grf), and "
       "the launcher refuses the second; give the patch another file name\n"},
      {"a folder as PATCH",
       {"a.txt"},
       {"old", "new", "srv"},
       "pelora-mkpatch: PATCH srv is a folder; give the patch's file name, such as srv/NAME.grf\n"},
      {"a folder as PATCH, with a slash",
       {"a.txt"},
       {"old", "new", "nowhere/"},
       "pelora-mkpatch: PATCH nowhere/ is a folder; give the patch's file name, such as nowhere/NAME.grf\n"},
  };
  const std::string list = "# r4\n1 FLD 2026/r5.grf\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from its own new tree and an empty srv, or files of the case before would
    // bring their own messages. p.grf needs no removal, since no case may create it.
    fs::remove_all("new");
    fs::remove_all("srv");
    fs::create_directories("old");
    fs::create_directories("srv");
    for (const std::string &file : c.files)
      writeFile("new/" + file, file);
    writeFile("list.txt", list);
    const CommandResult r = mkpatch(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists("p.grf"));
    // A folder given as PATCH must not get a file inside it either.
    EXPECT_TRUE(fs::is_empty("srv"));
    // The list must keep its bytes, even in the case that names it with --list.
    EXPECT_EQ(readFile("list.txt"), list);
  }
}

// An empty folder the new release adds cannot travel in a GRF patch: it is
// named, and the rest of the release is made.
TEST_F(MkpatchTool, EmptyFoldersTheReleaseAddsAreNamed) {
  // Empty in both releases, so patched copies have it already and no warning is due.
  fs::create_directories("old/kept-empty");
  fs::create_directories("new/kept-empty");
  // Only the innermost folder is named: the warning is for saves\slots, with none for saves.
  fs::create_directories("new/saves/slots");
  fs::create_directories("new/logs");
  writeFile("new/data/a.txt", "a");
  const CommandResult r = mkpatch({"old", "new", "p.grf"});
  // Warnings leave the status at 0, and data/a.txt is still packed, the one file of the count
  // below.
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string warning = "\\ is an empty folder the new release adds; a patch carries files only, so patched "
                              "copies lack it (put a file in it if the game needs it)\n";
  EXPECT_EQ(r.err, "pelora-mkpatch: warning: logs" + warning + "pelora-mkpatch: warning: saves\\slots" + warning +
                       "pelora-mkpatch: 1 file(s) written to p.grf\n");
}

// A list kept as a symbolic link (to where the web server serves it) is
// written through: the file it points to gets the lines, the link stays.
TEST_F(MkpatchTool, AListThatIsALinkIsWrittenThrough) {
  writeFile("new/a.txt", "a");
  fs::create_directories("old");
  fs::create_directories("web/downloads");
  fs::create_directories("lists");
  writeFile("web/downloads/patchlist1.txt", "1 FLD base.grf\n");
  // A relative target is resolved from the folder the link is in, hence the "../" to leave lists/.
  fs::create_symlink("../web/downloads/patchlist1.txt", "lists/patchlist1.txt");
  // And one that points to a list not made yet.
  fs::create_symlink("../web/downloads/patchlist.txt", "lists/patchlist.txt");
  // The first round adds to an existing list, the second creates the file its link points to. Both
  // write r2.grf, so the second also replaces a patch that is already there.
  for (const std::string name : {"patchlist1.txt", "patchlist.txt"}) {
    SCOPED_TRACE(name);
    const CommandResult r = mkpatch({"--list", "lists/" + name, "old", "new", "r2.grf"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Fails if the tool puts a new file in the link's place, such as by renaming one over it.
    EXPECT_TRUE(fs::is_symlink("lists/" + name));
    const std::string before = name == "patchlist1.txt" ? "1 FLD base.grf\n" : "";
    // What the tool prints is just what it adds, so the old content followed by the output is the
    // whole list.
    EXPECT_EQ(readFile("web/downloads/" + name), before + r.out);
  }
  // Nothing but the two lists may be in the served folder, so a leftover working file would fail
  // here. The names are sorted because iteration order is not set; '.' comes before '1', so
  // patchlist.txt is first.
  EXPECT_EQ(std::vector<std::string>({"patchlist.txt", "patchlist1.txt"}), [] {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator("web/downloads"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }());
}
