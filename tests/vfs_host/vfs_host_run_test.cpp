// The Linux pelora-patch applying VFS patches through the game's own Windows
// library: a game folder that holds HarrowVFS.dll (the stand-in built for
// Windows) and no HarrowVFS.so anywhere the program looks, so that the run
// binds the library through pelora-vfs-host.exe under Wine. What it leaves in
// the VFS archive is read back with pelora-vfs and compared with the same run
// against the native stand-in. A helper whose library ends its process in the
// middle of a patch is a fatal error with nothing recorded, and the next run
// completes; so does one that cannot bind its library, found where the run
// first uses the VFS, after the downloads and before any change.
//
// This is a Linux program: the Windows build's CTest runs it with
// PELORA_WINDOWS_BIN (its bin/ folder), PELORA_EXITING_DLL (a stand-in that
// ends its process at the fourth addition), PELORA_PRINTING_DLL (one that
// prints on its standard output), PELORA_LACKING_DLL (one without _vfseek@12)
// and WINEPREFIX (its prefix) set.
#include "patch/rar4_store_writer.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::binPath;
using testing_support::CommandResult;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

namespace {

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char &c : out)
    c = static_cast<char>(random());
  return out;
}

std::string environmentOr(const char *name, const std::string &fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

class VfsHostRunTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    windowsBin_ = environmentOr("PELORA_WINDOWS_BIN", "");
    exitingDll_ = environmentOr("PELORA_EXITING_DLL", "");
    printingDll_ = environmentOr("PELORA_PRINTING_DLL", "");
    lackingDll_ = environmentOr("PELORA_LACKING_DLL", "");
    ASSERT_FALSE(windowsBin_.empty() || exitingDll_.empty() || printingDll_.empty() || lackingDll_.empty())
        << "run by the Windows build's CTest, with PELORA_WINDOWS_BIN, PELORA_EXITING_DLL, PELORA_PRINTING_DLL and "
           "PELORA_LACKING_DLL set";
    ASSERT_TRUE(fs::exists(windowsBin_ + "/pelora-vfs-host.exe")) << windowsBin_;
    // The Linux program alone beside the helper: no HarrowVFS.so there.
    fs::create_directories("bin");
    fs::copy_file(binPath("pelora-patch"), "bin/pelora-patch");
    fs::copy_file(windowsBin_ + "/pelora-vfs-host.exe", "bin/pelora-vfs-host.exe");
    publishPatches();
    makeStartTree();
  }

  void publishPatches() {
    fs::create_directories("srv/downloads");
    Rar4StoreWriter v1(folder() + "/srv/downloads/v1.rar");
    v1.addFolder("3DDATA");
    for (int i = 0; i < 12; ++i)
      v1.addFile("3DDATA\\D" + std::to_string(i % 3) + "\\F" + std::to_string(i) + ".BIN",
                 noise(1000 + 997 * i, static_cast<unsigned>(i)));
    v1.addFile("3DDATA\\BIG.BIN", noise(300 << 10, 99));
    v1.addFile("3DDATA\\OLD.TXT", "replaced by v1");
    ASSERT_TRUE(v1.finish());
    Rar4StoreWriter g1(folder() + "/srv/downloads/g1.rar");
    g1.addFile("3DDATA\\STB\\LIST.STB", noise(50 << 10, 7));
    ASSERT_TRUE(g1.finish());
    writeFile("srv/downloads/patchlist1.txt", "1 VFS v1.rar\n"
                                              "2 VFS 3DDATA\\D1\\F4.BIN*\n"
                                              "3 GRF g1.rar\n"
                                              "4 VFS 3DDATA\\NOT-THERE.BIN*\n");
  }

  void makeStartTree() {
    fs::create_directories("start/patcher");
    writeFile("old.txt", "old");
    const std::string vfs = binPath("pelora-vfs");
    ASSERT_EQ(runCommand({vfs, "create", "start/data.idx", "3DDATA.VFS"}).status, 0);
    ASSERT_EQ(runCommand({vfs, "add", "start/data.idx", "3DDATA.VFS", "old.txt", "3DDATA\\OLD.TXT"}).status, 0);
    ASSERT_EQ(runCommand({vfs, "add", "start/data.idx", "3DDATA.VFS", "old.txt", "3DDATA\\KEEP.TXT"}).status, 0);
  }

  // A fresh copy of the start tree named NAME, with the Windows library
  // DLL when given.
  std::string game(const std::string &name, const std::string &dll = "") {
    fs::copy("start", name, fs::copy_options::recursive);
    if (!dll.empty()) fs::copy_file(dll, name + "/HarrowVFS.dll");
    return folder() + "/" + name;
  }

  CommandResult run(const std::string &program, const std::string &dir, const std::string &url) {
    return runCommand({program, "--quiet", "--dir", dir, "--server", url});
  }

  // Every file of the VFS archive with its bytes, as pelora-vfs reads them.
  std::vector<std::string> archiveOf(const std::string &dir) {
    const CommandResult listed = runCommand({binPath("pelora-vfs"), "list", dir + "/data.idx"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < listed.out.size()) {
      std::size_t end = listed.out.find('\n', start);
      if (end == std::string::npos) end = listed.out.size();
      const std::string line = listed.out.substr(start, end - start);
      start = end + 1;
      const std::string name = line.substr(0, line.find('\t'));
      const CommandResult cat = runCommand({binPath("pelora-vfs"), "cat", dir + "/data.idx", name});
      EXPECT_EQ(cat.status, 0) << cat.err;
      out.push_back(line + " " + std::to_string(std::hash<std::string>()(cat.out)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> entriesBelow(const std::string &root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(fs::relative(it->path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string windowsBin_;
  std::string exitingDll_;
  std::string printingDll_;
  std::string lackingDll_;
};

TEST_F(VfsHostRunTest, ThroughTheHostTheArchiveHoldsWhatTheNativeLibraryWrites) {
  testing_support::NginxServer server(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(server.running()) << server.errorLog();
  const std::string native = game("native");
  const CommandResult n = run(binPath("pelora-patch"), native, server.url());
  ASSERT_EQ(n.status, 0) << n.out << n.err;

  // The shipped stand-in, and one that prints on its standard output (as a
  // game's library may), which the helper keeps off the protocol.
  for (const std::string &dll : {windowsBin_ + "/HarrowVFS.dll", printingDll_}) {
    SCOPED_TRACE(dll);
    const std::string wine = game(dll == printingDll_ ? "wine-printing" : "wine", dll);
    const CommandResult w = run(folder() + "/bin/pelora-patch", wine, server.url());
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(readFile(wine + "/patcher.file"), "4");
    const std::vector<std::string> archive = archiveOf(wine);
    EXPECT_EQ(archive, archiveOf(native));
    EXPECT_EQ(archive.size(), 15u); // 14 of v1, one removed, one of g1, KEEP.TXT
    // The patches and the unpacked copies are gone, as after a native run.
    EXPECT_FALSE(fs::exists(wine + "/v1.rar"));
    EXPECT_EQ(entriesBelow(wine + "/patcher"), entriesBelow(native + "/patcher"));
  }
}

TEST_F(VfsHostRunTest, AHostThatDiesMidRunIsFatalAndTheNextRunCompletes) {
  testing_support::NginxServer server(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(server.running()) << server.errorLog();
  const std::string native = game("native");
  ASSERT_EQ(run(binPath("pelora-patch"), native, server.url()).status, 0);

  const std::string wine = game("wine", exitingDll_);
  const CommandResult first = run(folder() + "/bin/pelora-patch", wine, server.url());
  EXPECT_EQ(first.status, 2) << first.out << first.err;
  EXPECT_NE(first.err.find("HarrowVFS.dll, loaded by pelora-vfs-host.exe, stopped"), std::string::npos) << first.err;
  EXPECT_FALSE(fs::exists(wine + "/patcher.file"));
  EXPECT_TRUE(fs::exists(wine + "/v1.rar")) << "the patch is kept for the next start";
  EXPECT_NE(readFile(wine + "/patcher/error.log").find("stopped"), std::string::npos);

  fs::copy_file(windowsBin_ + "/HarrowVFS.dll", wine + "/HarrowVFS.dll", fs::copy_options::overwrite_existing);
  const CommandResult second = run(folder() + "/bin/pelora-patch", wine, server.url());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(readFile(wine + "/patcher.file"), "4");
  EXPECT_EQ(archiveOf(wine), archiveOf(native));
}

// The helper is started at the program's start and greeted without waiting;
// a library it cannot bind is found when the run first uses the VFS, after
// the list and the downloads: the binding's own message, status 2, nothing
// applied or recorded, the downloaded patches kept for the next start.
TEST_F(VfsHostRunTest, ALibraryTheHostCannotBindEndsTheRunBeforeAnyChange) {
  testing_support::NginxServer server(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(server.running()) << server.errorLog();
  const std::string native = game("native");
  ASSERT_EQ(run(binPath("pelora-patch"), native, server.url()).status, 0);

  const std::string wine = game("wine", lackingDll_);
  const std::vector<std::string> before = archiveOf(wine);
  const CommandResult first = run(folder() + "/bin/pelora-patch", wine, server.url());
  EXPECT_EQ(first.status, 2) << first.out << first.err;
  EXPECT_NE(first.err.find("[Error] Impossible de trouver la fonction '_vseek@12'"), std::string::npos) << first.err;
  EXPECT_EQ(readFile(wine + "/patcher/error.log"), "Impossible de trouver la fonction '_vseek@12'\r\n");
  EXPECT_FALSE(fs::exists(wine + "/patcher.file"));
  EXPECT_EQ(readFile(wine + "/v1.rar"), readFile(folder() + "/srv/downloads/v1.rar")) << "downloaded and kept";
  EXPECT_EQ(readFile(wine + "/g1.rar"), readFile(folder() + "/srv/downloads/g1.rar"));
  EXPECT_EQ(archiveOf(wine), before);

  fs::copy_file(windowsBin_ + "/HarrowVFS.dll", wine + "/HarrowVFS.dll", fs::copy_options::overwrite_existing);
  const CommandResult second = run(folder() + "/bin/pelora-patch", wine, server.url());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(readFile(wine + "/patcher.file"), "4");
  EXPECT_EQ(archiveOf(wine), archiveOf(native));
}

} // namespace
