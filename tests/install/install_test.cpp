// The Debian package, unpacked into a scratch root by the package_built
// fixture: the tree holds every file a player and an operator need, its
// dependencies are packages of this system, and the installed launchers start
// from it (their modules from the private library folder) under Xvfb.
#include "gtk/gui_session.h"

#include <algorithm>
#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <map>
#include <sstream>

using namespace gui_testing;
using testing::HasSubstr;
using testing_support::readFile;
using testing_support::runCommand;
namespace fs = std::filesystem;

namespace {

const std::string kPackageDir = PELORA_PACKAGE_TEST_DIR;
const std::string kUsr = kPackageDir + "/root/usr";
const char *const kTitle = "Drovik-Pelora - Patcher";

std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

std::string packagePath() {
  for (const auto &e : fs::directory_iterator(kPackageDir))
    if (e.path().extension() == ".deb") return e.path().string();
  return {};
}

// The "Key=value" lines of a desktop entry's main group.
std::map<std::string, std::string> desktopFields(const std::string &path) {
  std::map<std::string, std::string> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#' && line[0] != '[') out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Width and height from a PNG file's header, or 0 x 0.
std::pair<int, int> pngSize(const std::string &path) {
  const std::string data = readFile(path);
  if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(data[at]) << 24) | (static_cast<unsigned char>(data[at + 1]) << 16) |
           (static_cast<unsigned char>(data[at + 2]) << 8) | static_cast<unsigned char>(data[at + 3]);
  };
  return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

std::vector<std::string> filesBelow(const std::string &folder) {
  std::vector<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InstalledTree, HoldsEveryProgramModuleSkinIconEntryAndManPage) {
  const std::vector<std::string> programs = words(PELORA_INSTALLED_PROGRAMS);
  // bin/ holds the programs and nothing else (no tests, no benchmarks).
  std::vector<std::string> expected = programs;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(filesBelow(kUsr + "/bin"), expected);
  for (const std::string &p : programs) {
    SCOPED_TRACE(p);
    const fs::path path = kUsr + "/bin/" + p;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::others_exec, fs::perms::none);
    // A page for every program.
    EXPECT_TRUE(fs::is_regular_file(kUsr + "/share/man/man1/" + p + ".1"));
  }
  // The modules in the private library folder, not beside the programs.
  // With the Windows build's helper for a game folder's HarrowVFS.dll, when
  // that build made it.
  std::vector<std::string> modules = {"HarrowVFS.so", "pelora-notice.so"};
  if (fs::exists(PELORA_WINDOWS_VFS_HOST)) modules.push_back("pelora-vfs-host.exe");
  EXPECT_EQ(filesBelow(kUsr + "/lib/peloraonline"), modules);
  // The default skin, file for file as shipped.
  EXPECT_EQ(filesBelow(kUsr + "/share/peloraonline/skin_pelora"),
            filesBelow(std::string(PELORA_SOURCE_DIR) + "/assets/skin_pelora"));
  for (const std::string &f : filesBelow(kUsr + "/share/peloraonline/skin_pelora"))
    EXPECT_EQ(readFile(kUsr + "/share/peloraonline/skin_pelora/" + f),
              readFile(std::string(PELORA_SOURCE_DIR) + "/assets/skin_pelora/" + f))
        << f;
  // The icon at every size of the theme, drawn at that size.
  for (const std::string &size : words(PELORA_ICON_SIZES)) {
    const std::string path = kUsr + "/share/icons/hicolor/" + size + "x" + size + "/apps/peloraonline.png";
    EXPECT_EQ(pngSize(path), std::make_pair(std::stoi(size), std::stoi(size))) << path;
  }
  // A menu entry for each launcher, naming the installed program and icon.
  for (const char *launcher : {"PeloraOnline", "PeloraOnlineClassic"}) {
    SCOPED_TRACE(launcher);
    const auto fields = desktopFields(kUsr + "/share/applications/" + launcher + ".desktop");
    EXPECT_EQ(fields.count("Exec") ? fields.at("Exec") : "", launcher);
    EXPECT_EQ(fields.count("Icon") ? fields.at("Icon") : "", "peloraonline");
    EXPECT_TRUE(fs::is_regular_file(kUsr + "/bin/" + launcher));
  }
  const auto valid = runCommand({"/usr/bin/desktop-file-validate", kUsr + "/share/applications/PeloraOnline.desktop",
                                 kUsr + "/share/applications/PeloraOnlineClassic.desktop"});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
}

TEST(DebianPackage, DependsOnPackagesOfThisSystemFoundFromTheLibraries) {
  const std::string deb = packagePath();
  ASSERT_FALSE(deb.empty());
  const auto depends = runCommand({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.err;
  // The window's, the notice page's and the HTTP client's libraries (libcurl
  // in either TLS flavour) were found by shlibdeps.
  EXPECT_THAT(depends.out, HasSubstr("libgtk-3-0"));
  EXPECT_THAT(depends.out, HasSubstr("libwebkit2gtk-4.1-0"));
  EXPECT_THAT(depends.out, HasSubstr("libcurl"));
  // Each one is a package this Debian system knows and has installed, so the
  // package installs where the project builds.
  std::istringstream in(depends.out);
  for (std::string item; std::getline(in, item, ',');) {
    const std::string name = words(item.substr(0, item.find('('))).at(0);
    const auto known = runCommand({"/usr/bin/dpkg-query", "-W", "-f=${Status}", name});
    EXPECT_THAT(known.out, HasSubstr("install ok installed")) << name;
  }
  const auto arch = runCommand({"/usr/bin/dpkg-deb", "-f", deb, "Architecture"});
  const auto machine = runCommand({"/usr/bin/dpkg", "--print-architecture"});
  EXPECT_EQ(arch.out, machine.out);
}

// The installed launchers, started from the unpacked tree in a game folder
// that holds the installed skin and no module of its own.
class InstalledLauncherTest : public LauncherTest, public testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    launcherProgram = kUsr + "/bin/" + GetParam();
    fs::create_directories(game() + "/patcher");
    fs::copy(kUsr + "/share/peloraonline/skin_pelora", game() + "/patcher/skin_pelora", fs::copy_options::recursive);
    // Each launcher's list, at its own path: nothing newer than patch 1.
    serveNothingNew(serverRoot(), game());
    serveFile(serverRoot(), "/downloads/patchlist.txt", "1 FLD base.rar\r\n");
  }

  // Whether process PID has mapped the file PATH.
  static bool maps(int pid, const std::string &path) {
    return readFile("/proc/" + std::to_string(pid) + "/maps").find(path) != std::string::npos;
  }
};

TEST_P(InstalledLauncherTest, StartsPaintsItsSkinAndLoadsItsModulesFromThePrivateFolder) {
  // The notice page's web view is wanted here: it is the other module. Its
  // sandbox is the notice tests' concern (its helper fails now and then when
  // many tests start at once), so it is off here.
  const int pid = startLauncher({"PELORA_NO_WEB_VIEW", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"});
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  EXPECT_TRUE(waitForStatus("Status: No new updates.", 15000)) << readFile(folder() + "/launcher.out");

  // Painted from the installed skin: the background at a point away from
  // every control (the left margin) is the bitmap's pixel there.
  constexpr int kBgX = 4, kBgY = 300;
  GError *error = nullptr;
  GdkPixbuf *bg = gdk_pixbuf_new_from_file((kUsr + "/share/peloraonline/skin_pelora/bg.bmp").c_str(), &error);
  ASSERT_NE(bg, nullptr) << (error ? error->message : "");
  const guchar *p =
      gdk_pixbuf_get_pixels(bg) + kBgY * gdk_pixbuf_get_rowstride(bg) + kBgX * gdk_pixbuf_get_n_channels(bg);
  const Rgb expected{p[0], p[1], p[2]};
  g_object_unref(bg);
  EXPECT_TRUE(waitForScreen("installed", [&](const Image &s) { return s.at(262 + kBgX, 134 + kBgY) == expected; }))
      << "expected " << describe(expected);

  const std::string lib = fs::canonical(kUsr + "/lib/peloraonline").string();
  const bool full = std::string(GetParam()) == "PeloraOnline";
  EXPECT_EQ(maps(pid, lib + "/HarrowVFS.so"), full);
  bool notice = false;
  for (int waited = 0; waited < 15000 && !(notice = maps(pid, lib + "/pelora-notice.so")); waited += 200)
    ::usleep(200 * 1000);
  EXPECT_TRUE(notice) << readFile(folder() + "/launcher.out");
  EXPECT_TRUE(running(pid));
}

// Started as a menu starts it, in an empty home folder (the fixture's game
// folder emptied, as HOME): the installed launcher asks for the game folder
// and has touched nothing there.
TEST_P(InstalledLauncherTest, FromTheMenuInAnEmptyHomeAsksForTheGameFolder) {
  fs::remove_all(game());
  fs::create_directories(game());
  startLauncher({"HOME=" + game()});
  ASSERT_TRUE(waitForWindow(std::string("Choose the game folder - ") + GetParam()))
      << readFile(folder() + "/launcher.out");
  screenshot("chooser");
  EXPECT_TRUE(fs::is_empty(game()));
}

INSTANTIATE_TEST_SUITE_P(BothLaunchers, InstalledLauncherTest, testing::Values("PeloraOnline", "PeloraOnlineClassic"));

} // namespace
