// pelora-vfs end to end: its output and exit status for each command.
#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>

namespace {

using testing_support::binPath;
using testing_support::CommandResult;
using testing_support::runCommand;
using testing_support::writeFile;
namespace fs = std::filesystem;

// Runs the built pelora-vfs as a separate process in the test's folder, so relative names in the
// arguments mean files there and state passes between commands only on disk.
class VfsToolTest : public testing_support::TempFolderTest {
protected:
  CommandResult vfs(const std::vector<std::string> &args) {
    // The program's path comes first, as runCommand takes the whole argument vector.
    std::vector<std::string> argv{binPath("pelora-vfs")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  }
};

TEST_F(VfsToolTest, CommandsPrintTheirResults) {
  writeFile("list.stb", "stb text");
  writeFile("new.stb", "new stb text");
  writeFile("x.aip", std::string(20000, 'a'));
  // The steps run in order and build on each other's files. LIST.STB is listed with 8 bytes for
  // "stb text" and with 12 once "new stb text" has replaced it. Lists are ordered by name, not by
  // addition: b goes into two.idx before a but is printed after it. The refused create of two.idx
  // must leave nothing behind, or the later one with A.VFS and B.VFS would fail.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } steps[] = {
      {{"create", "data.idx", "3DDATA.VFS"}, 0, "", ""},
      {{"list", "data.idx"}, 0, "", ""},
      {{"add", "data.idx", "3DDATA.VFS", "list.stb", "3DDATA\\STB\\LIST.STB"}, 0, "", ""},
      {{"add", "data.idx", "3DDATA.VFS", "x.aip", "3DDATA\\AI\\X.AIP"}, 0, "", ""},
      {{"list", "data.idx"}, 0, "3DDATA\\AI\\X.AIP\t20000\n3DDATA\\STB\\LIST.STB\t8\n", ""},
      {{"add", "data.idx", "3DDATA.VFS", "new.stb", "3DDATA\\STB\\LIST.STB"}, 0, "", ""},
      {{"cat", "data.idx", "3DDATA\\STB\\LIST.STB"}, 0, "new stb text", ""},
      {{"remove", "data.idx", "3DDATA\\AI\\X.AIP"}, 0, "", ""},
      {{"list", "data.idx"}, 0, "3DDATA\\STB\\LIST.STB\t12\n", ""},
      // Faults.
      {{"remove", "data.idx", "3DDATA\\AI\\X.AIP"}, 1, "", "pelora-vfs: 3DDATA\\AI\\X.AIP is not in data.idx\n"},
      {{"cat", "data.idx", "3DDATA\\AI\\X.AIP"}, 1, "", "pelora-vfs: 3DDATA\\AI\\X.AIP is not in the archive\n"},
      {{"add", "data.idx", "3DDATA.VFS", "missing.stb", "M"},
       1,
       "",
       "pelora-vfs: cannot add missing.stb as M to 3DDATA.VFS\n"},
      {{"add", "data.idx", "OTHER.VFS", "new.stb", "M"}, 1, "", "pelora-vfs: cannot add new.stb as M to OTHER.VFS\n"},
      {{"add", "other.idx", "3DDATA.VFS", "new.stb", "M"},
       1,
       "",
       "pelora-vfs: cannot open other.idx: No such file or directory\n"},
      {{"list", "other.idx"}, 1, "", "pelora-vfs: cannot read other.idx: No such file or directory\n"},
      {{"create", "data.idx", "3DDATA.VFS"}, 1, "", "pelora-vfs: cannot create ./3DDATA.VFS: File exists\n"},
      {{"create", "two.idx", "sub/3DDATA.VFS"},
       1,
       "",
       "pelora-vfs: the archive name must be a plain file name: sub/3DDATA.VFS\n"},
      {{"list", "data.idx"}, 0, "3DDATA\\STB\\LIST.STB\t12\n", ""},
      // An index naming two archives.
      {{"create", "two.idx", "A.VFS", "B.VFS"}, 0, "", ""},
      {{"add", "two.idx", "B.VFS", "list.stb", "b"}, 0, "", ""},
      {{"add", "two.idx", "A.VFS", "x.aip", "a"}, 0, "", ""},
      {{"list", "two.idx"}, 0, "a\t20000\nb\t8\n", ""},
  };
  for (const Step &s : steps) {
    const CommandResult r = vfs(s.args);
    EXPECT_EQ(r.status, s.status) << s.args[0] << " " << s.args.back();
    EXPECT_EQ(r.out, s.out) << s.args[0] << " " << s.args.back();
    EXPECT_EQ(r.err, s.err) << s.args[0] << " " << s.args.back();
  }
  // The failed add and list must not have created the index they were given.
  EXPECT_FALSE(fs::exists("other.idx"));
}

TEST_F(VfsToolTest, UsageFaultsExitWithTwo) {
  // Covers no command at all, commands short of arguments and an unknown command. These end with
  // 2, while a well-formed command that fails ends with 1.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"list"}, {"cat", "data.idx"}, {"add", "data.idx", "3DDATA.VFS", "f"}, {"frobnicate", "x"}}) {
    const CommandResult r = vfs(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("; try 'pelora-vfs --help'"), std::string::npos);
  }
  EXPECT_EQ(vfs({"--help"}).status, 0);
}

TEST_F(VfsToolTest, ReportsALibraryThatCannotBeBound) {
  // The index is made before the incomplete library is put in place, so the add below has a good
  // index and its failure comes from the binding.
  ASSERT_EQ(vfs({"create", "data.idx", "3DDATA.VFS"}).status, 0);
  writeFile("f", "f");
  // The working folder is searched first.
  fs::copy_file(std::string(VFS_TEST_LACKING_DIR) + "/HarrowVFS.so", "HarrowVFS.so");
  const CommandResult r = vfs({"add", "data.idx", "3DDATA.VFS", "f", "F"});
  EXPECT_EQ(r.status, 1);
  // The controller's message reaches the user unchanged behind the program's prefix, and the
  // status is 1, as this is no usage fault.
  EXPECT_EQ(r.err, "pelora-vfs: Impossible de trouver la fonction '_vseek@12'\n");
}

} // namespace

namespace {

// The shipped library carries no test hook: the variable that pauses the
// test build's additions changes nothing.
TEST_F(VfsToolTest, ShippedLibraryIgnoresTheTestPauseHook) {
  writeFile("in.bin", std::string(200000, 'x'));
  ASSERT_EQ(vfs({"create", "data.idx", "3DDATA.VFS"}).status, 0);
  // An absolute path, so the marker would be found wherever the child process ran.
  const std::string marker = fs::absolute("paused").string();
  for (const char *stage : {"data", "index"}) {
    ::setenv("PELORA_VFS_STANDIN_PAUSE", (std::string(stage) + ":" + marker).c_str(), 1);
    // The child inherits the variable from this process. The stage also serves as the stored name,
    // so the two additions stay apart in the list below.
    const CommandResult r = vfs({"add", "data.idx", "3DDATA.VFS", "in.bin", stage});
    ::unsetenv("PELORA_VFS_STANDIN_PAUSE");
    EXPECT_EQ(r.status, 0) << stage << r.err;
    // A marker would mean that the library had read the variable.
    EXPECT_FALSE(fs::exists(marker)) << stage;
  }
  // Both additions ran to their end, with all 200000 bytes recorded.
  EXPECT_EQ(vfs({"list", "data.idx"}).out, "data\t200000\nindex\t200000\n");
}

} // namespace
