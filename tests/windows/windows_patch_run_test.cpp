// The Windows pelora-patch.exe, run under Wine against loopback nginx, must
// leave the game folder the Linux pelora-patch leaves from the same patch
// list: GRF patches merged into the main archive, RAR 4 and RAR 5 patches
// (Unicode names, compressed items) and a GRF patch unpacked, RAR patches
// added to the game's VFS archive, and delete lines of every kind. Over HTTP,
// and over HTTPS with a test authority that only the Wine prefix of this test
// trusts; a server whose authority it does not trust is refused.
//
// This is a Linux program: the Windows build's CTest runs it with
// PELORA_WINDOWS_BIN (its bin/ folder) and PELORA_WINE_RUN (its wine-run)
// set. The HTTPS test makes a Wine prefix of its own in its temporary folder
// and stops its server at the end; the others use the build's prefix.
#include "grf/grf_builder.h"
#include "grf/grf_read_back.h"
#include "patch/rar4_store_writer.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using grf_test::contentsOf;
using grf_test::grfOf;
using testing_support::binPath;
using testing_support::CommandResult;
using testing_support::fixturePath;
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

// Short files as they are, longer ones by size and hash (readable diffs).
std::string summary(const std::string &content) {
  if (content.size() <= 40) return "\"" + content + "\"";
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : content)
    hash = (hash ^ c) * 1099511628211ull;
  return std::to_string(content.size()) + " bytes, hash " + std::to_string(hash);
}

// Every entry below ROOT with the contents of its files; the main archive by
// its entries (a repack may order its table differently and still be right).
std::map<std::string, std::string> treeOf(const std::string &root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      tree[rel] = "<folder>";
    } else if (rel == "data.grf") {
      for (const auto &[name, content] : contentsOf(it->path().string()))
        tree[rel + ":" + name] = summary(content);
    } else {
      tree[rel] = summary(readFile(it->path().string()));
    }
  }
  return tree;
}

std::string environmentOr(const char *name, const std::string &fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

class WindowsPatchRunTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    windowsBin_ = environmentOr("PELORA_WINDOWS_BIN", "");
    wineRun_ = environmentOr("PELORA_WINE_RUN", "");
    ASSERT_FALSE(windowsBin_.empty() || wineRun_.empty())
        << "run by the Windows build's CTest, with PELORA_WINDOWS_BIN and PELORA_WINE_RUN set";
    ASSERT_TRUE(fs::exists(windowsBin_ + "/pelora-patch.exe")) << windowsBin_;
    publishPatches();
    makeStartTree();
  }
  void TearDown() override {
    if (ownPrefix_) {
      runCommand({wineRun_, "--stop"});
      ::unsetenv("PELORA_WINEPREFIX");
    }
    TempFolderTest::TearDown();
  }

  // From here on, Wine runs in a prefix of this test's own (made at its first
  // use, removed with the test's folder): what the test trusts stays there.
  void useOwnPrefix() {
    ::setenv("PELORA_WINEPREFIX", (folder() + "/wineprefix").c_str(), 1);
    ownPrefix_ = true;
  }

  void publish(const std::string &name, const std::string &content) { writeFile("srv/downloads/" + name, content); }

  void publishPatches() {
    publish("p1.grf", grfOf({{"data\\a.txt", noise(1 << 20, 1)}, {"data\\c.bin", noise(300 << 10, 2)}}));
    publish("p2.gpf", grfOf({{"data\\b.txt", "b from p2"}, {"Data\\C.bin", "the same name in other case"}}));
    publish("g1.grf", grfOf({{"gamefiles\\g.bin", noise(200 << 10, 4)}, {"keep.txt", "keep, replaced"}}));
    Rar4StoreWriter rar(folder() + "/srv/downloads/r1.rar");
    rar.addFolder("maps");
    rar.addFile("maps\\m.txt", "new map");
    rar.addFile("maps\\big.bin", noise(400 << 10, 5));
    rar.addFile("sub\\deep\\f.txt", "deep");
    ASSERT_TRUE(rar.finish());
    Rar4StoreWriter vfs(folder() + "/srv/downloads/v1.rar");
    vfs.addFile("3DDATA\\NEW.TXT", "into the VFS archive");
    vfs.addFile("3DDATA\\STB\\LIST.STB", noise(100 << 10, 6));
    ASSERT_TRUE(vfs.finish());
    for (const char *fixture : {"rar5-store.rar", "rar4-unicode-names.rar", "rar4-compressed-folders.rar"})
      fs::copy_file(fixturePath(std::string("rar/") + fixture), "srv/downloads/" + std::string(fixture));
    publish("patchlist1.txt", "1 GRF p1.grf\n"
                              "2 FLD r1.rar\n"
                              "3 FLD g1.grf\n"
                              "4 FLD old\\data\\*\n"
                              "5 FLD stale.txt*\n"
                              "6 GRF p2.gpf\n"
                              "7 GRF data\\d.txt*\n"
                              "8 VFS v1.rar\n"
                              "9 VFS 3DDATA\\OLD.TXT*\n"
                              "10 FLD rar5-store.rar\n"
                              "11 FLD rar4-unicode-names.rar\n"
                              "12 FLD rar4-compressed-folders.rar\n");
  }

  void makeStartTree() {
    fs::create_directories("start/patcher");
    writeFile("start/data.grf", grfOf({{"data\\a.txt", noise(200 << 10, 7)},
                                       {"data\\b.txt", "old b"},
                                       {"data\\d.txt", "dropped"},
                                       {"data\\e.txt", "e stays"}}));
    writeFile("start/keep.txt", "keep");
    writeFile("start/maps/m.txt", "old map");
    writeFile("start/old/data/x.txt", "to be deleted");
    writeFile("start/stale.txt", "stale");
    writeFile("old.txt", "removed from the VFS archive");
    const std::string vfs = binPath("pelora-vfs");
    ASSERT_EQ(runCommand({vfs, "create", "start/data.idx", "3DDATA.VFS"}).status, 0);
    ASSERT_EQ(runCommand({vfs, "add", "start/data.idx", "3DDATA.VFS", "old.txt", "3DDATA\\OLD.TXT"}).status, 0);
  }

  // A fresh copy of the start tree named GAME.
  std::string game(const std::string &name) {
    fs::remove_all(name);
    fs::copy("start", name, fs::copy_options::recursive);
    return folder() + "/" + name;
  }

  CommandResult linuxRun(const std::string &dir, const std::string &url) {
    return runCommand(
        {binPath("pelora-patch"), "--quiet", "--dir", dir, "--server", url, "--main-archive", "data.grf"});
  }
  // TLS under Wine checks the name of the host as given: localhost, never an
  // address.
  CommandResult windowsRun(const std::string &dir, std::string url) {
    const std::string ip = "127.0.0.1";
    url.replace(url.find(ip), ip.size(), "localhost");
    return runCommand({wineRun_, windowsBin_ + "/pelora-patch.exe", "--quiet", "--dir", "Z:" + dir, "--server", url,
                       "--main-archive", "data.grf"});
  }

  // Adds the authority in CA_FILE to the CurrentUser ROOT store of this
  // test's prefix.
  void trustInPrefix(const std::string &caFile) {
    const CommandResult r = runCommand({wineRun_, windowsBin_ + "/pelora-test-trust.exe", "Z:" + caFile});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string windowsBin_;
  std::string wineRun_;
  bool ownPrefix_ = false;
};

TEST_F(WindowsPatchRunTest, OverHttpTheWindowsRunLeavesTheLinuxRunsGameFolder) {
  testing_support::NginxServer server(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(server.running()) << server.errorLog();
  const std::string onLinux = game("linux");
  const CommandResult l = linuxRun(onLinux, server.url());
  ASSERT_EQ(l.status, 0) << l.out << l.err;
  ASSERT_EQ(readFile(onLinux + "/patcher.file"), "12");
  const std::string onWindows = game("windows");
  const CommandResult w = windowsRun(onWindows, server.url());
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  EXPECT_EQ(treeOf(onWindows), treeOf(onLinux));
  // What the run itself must have done, whichever build did it.
  const auto main = contentsOf(onWindows + "/data.grf");
  EXPECT_EQ(main.count("data\\d.txt"), 0u);
  EXPECT_EQ(main.at("data\\b.txt"), "b from p2");
  EXPECT_FALSE(fs::exists(onWindows + "/stale.txt"));
  EXPECT_FALSE(fs::exists(onWindows + "/old/data"));
  const CommandResult listed = runCommand({binPath("pelora-vfs"), "list", onWindows + "/data.idx"});
  EXPECT_NE(listed.out.find("3DDATA\\NEW.TXT"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("3DDATA\\OLD.TXT"), std::string::npos) << listed.out;
}

TEST_F(WindowsPatchRunTest, OverHttpsOnlyAnAuthorityThePrefixTrustsIsTaken) {
  const auto certs = testing_support::makeTestCertificates(folder() + "/certs");
  const auto strangers = testing_support::makeTestCertificates(folder() + "/strangers");
  testing_support::NginxServer trusted(folder() + "/nginx", folder() + "/srv", {certs.serverCert, certs.serverKey});
  testing_support::NginxServer untrusted(folder() + "/nginx-untrusted", folder() + "/srv",
                                         {strangers.serverCert, strangers.serverKey});
  ASSERT_TRUE(trusted.running()) << trusted.errorLog();
  ASSERT_TRUE(untrusted.running()) << untrusted.errorLog();
  useOwnPrefix();
  trustInPrefix(certs.caFile);

  const std::string refused = game("refused");
  const CommandResult r = windowsRun(refused, untrusted.url());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(refused + "/patcher.file"));
  EXPECT_EQ(readFile(refused + "/keep.txt"), "keep");

  const std::string onLinux = game("linux");
  ::setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  const CommandResult l = linuxRun(onLinux, trusted.url());
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(l.status, 0) << l.out << l.err;
  const std::string onWindows = game("windows");
  const CommandResult w = windowsRun(onWindows, trusted.url());
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  EXPECT_EQ(treeOf(onWindows), treeOf(onLinux));
}

// The programs ship with libarchive.dll beside them; a copy without it fails
// at its first RAR patch, says which library is missing, and records nothing.
TEST_F(WindowsPatchRunTest, WithoutTheArchiveDllARarPatchFailsNamingIt) {
  fs::create_directories("alone");
  for (const char *file : {"pelora-patch.exe", "HarrowVFS.dll"})
    fs::copy_file(windowsBin_ + "/" + file, "alone/" + std::string(file));
  publish("patchlist1.txt", "1 FLD r1.rar\n");
  testing_support::NginxServer server(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(server.running()) << server.errorLog();
  const std::string dir = game("game");
  std::string url = server.url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  const CommandResult r = runCommand({wineRun_, folder() + "/alone/pelora-patch.exe", "--quiet", "--dir", "Z:" + dir,
                                      "--server", url, "--main-archive", "data.grf"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("libarchive.dll"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir + "/patcher.file"));
  EXPECT_EQ(readFile(dir + "/maps/m.txt"), "old map");
}

} // namespace
