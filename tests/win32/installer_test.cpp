// The Windows installer and zip as `./run.sh package` makes them, under Wine
// and Xvfb: the installer run silently into a game folder, the launcher
// started from its Start menu entry (the entry's own target and working
// folder) against loopback nginx and checked by the skin's pixels, the
// uninstaller run; the zip unpacked into a game folder and its launcher
// started there. A Linux program run by the Windows build's CTest with
// PELORA_WINDOWS_PACKAGES (the folder holding the installer and the zip),
// PELORA_WINDOWS_BIN (the build's programs: the stand-in HarrowVFS.dll plays
// the game's), PELORA_WINE_RUN and a Wine prefix of its own
// (PELORA_WINEPREFIX).
#include "../gtk/gui_session.h"
#include "support/nginx_server.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace gui_testing;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

const char *const kTitle = "Drovik-Pelora - Patcher";
// On a 1024 x 768 screen the window's top left corner.
constexpr int kWx = 262, kWy = 134;
// The all-users Start menu folder of the entries, inside the prefix.
const char *const kMenuFolder = "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Drovik-Pelora";
const char *const kSkinFiles[] = {"bg.bmp",
                                  "cancel.bmp",
                                  "cancel_hover.bmp",
                                  "close.bmp",
                                  "close_hover.bmp",
                                  "minimize.bmp",
                                  "minimize_hover.bmp",
                                  "register.bmp",
                                  "register_hover.bmp",
                                  "startgame.bmp",
                                  "startgame_hover.bmp",
                                  "tessarin.style"};
// What the installer writes besides the skin.
const char *const kProgramFiles[] = {"PeloraOnline.exe",   "PeloraOnlineClassic.exe",
                                     "pelora-patch.exe",   "pelora-patchlist.exe",
                                     "pelora-mkpatch.exe", "pelora-grf.exe",
                                     "pelora-vfs.exe",     "libarchive.dll",
                                     "README-Windows.txt", "PeloraOnline-Uninstall.exe"};

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// Wine's drive Z: is the host's root.
std::string windowsPath(const std::string &path) {
  std::string out = "Z:" + path;
  for (char &c : out)
    if (c == '/') c = '\\';
  return out;
}
std::string hostPath(std::string path) {
  if (path.rfind("Z:\\", 0) != 0 && path.rfind("z:\\", 0) != 0) return "";
  path.erase(0, 2);
  for (char &c : path)
    if (c == '\\') c = '/';
  return path;
}

// The target and working folder of a shell link (.lnk) file, as a menu entry
// starts it: the link info's local path and the string data's working folder.
struct Shortcut {
  std::string target, workingFolder;
};
Shortcut readShortcut(const std::string &path) {
  const std::string d = readFile(path);
  auto u16 = [&](size_t at) -> unsigned {
    if (at + 2 > d.size()) throw std::runtime_error("short link file " + path);
    return static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8;
  };
  auto u32 = [&](size_t at) -> unsigned { return u16(at) | u16(at + 2) << 16; };
  if (d.size() < 0x4C || u32(0) != 0x4C) throw std::runtime_error("not a link file: " + path);
  const unsigned flags = u32(0x14);
  size_t at = 0x4C;
  if (flags & 0x1) at += 2 + u16(at); // the target's item list
  Shortcut s;
  if (flags & 0x2) { // link info: the local base path and its suffix
    const unsigned size = u32(at), infoFlags = u32(at + 8);
    if (infoFlags & 0x1) {
      s.target = std::string(d.c_str() + at + u32(at + 16));
      s.target += std::string(d.c_str() + at + u32(at + 24));
    }
    at += size;
  }
  const bool unicode = flags & 0x80;
  auto text = [&]() {
    const unsigned count = u16(at);
    at += 2;
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned c = unicode ? u16(at + 2 * i) : static_cast<unsigned char>(d.at(at + i));
      if (c == 0) break;
      out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    at += unicode ? 2 * count : count;
    return out;
  };
  if (flags & 0x4) text();                    // name
  if (flags & 0x8) text();                    // relative path
  if (flags & 0x10) s.workingFolder = text(); // working folder
  return s;
}

Image loadImage(const std::string &path) {
  Image image;
  GError *error = nullptr;
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    g_clear_error(&error);
    return image;
  }
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
  image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < 3; ++c)
        image.rgb[(static_cast<size_t>(y) * image.width + x) * 3 + c] = pixels[y * stride + x * channels + c];
  g_object_unref(pixbuf);
  return image;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};
// The rectangles of a style file's sections.
std::map<std::string, Rect> styleRects(const std::string &path) {
  std::map<std::string, Rect> rects;
  std::ifstream in(path);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (section.empty() || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    Rect &r = rects[section];
    if (key == "xcoord") r.x = value;
    if (key == "ycoord") r.y = value;
    if (key == "width") r.w = value;
    if (key == "height") r.h = value;
  }
  return rects;
}

// A file's content, "<folder>" for a folder, "<gone>" for nothing.
std::string contentOf(const std::string &path) {
  if (fs::is_directory(path)) return "<folder>";
  return fs::exists(path) ? readFile(path) : "<gone>";
}
// Every file and folder below FOLDER, relative to it, with its content.
std::map<std::string, std::string> tree(const std::string &folder) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(folder))
    files[fs::relative(e.path(), folder).string()] = contentOf(e.path().string());
  return files;
}

std::string onlyFile(const std::string &folder, const std::string &suffix) {
  std::vector<std::string> found;
  for (const auto &e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("peloraonline-", 0) == 0 && e.path().string().size() > suffix.size() &&
        e.path().string().compare(e.path().string().size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(e.path().string());
  if (found.size() != 1) throw std::runtime_error("expected one peloraonline-*" + suffix + " in " + folder);
  return found[0];
}

} // namespace

class Win32PackageTest : public LauncherTest {
protected:
  void SetUp() override {
    packages_ = env("PELORA_WINDOWS_PACKAGES");
    wineRun_ = env("PELORA_WINE_RUN");
    prefix_ = env("PELORA_WINEPREFIX");
    windowsBin_ = env("PELORA_WINDOWS_BIN");
    if (packages_.empty() || wineRun_.empty() || prefix_.empty() || windowsBin_.empty())
      GTEST_SKIP() << "run by the Windows build's tests (PELORA_WINDOWS_PACKAGES, PELORA_WINDOWS_BIN, "
                      "PELORA_WINE_RUN, PELORA_WINEPREFIX)";
    // No menu files for the host's desktop from the installer's entries.
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
    LauncherTest::SetUp();
    unmanagedWindows();
    // Entries left by an earlier run that failed halfway must not pass for
    // this run's.
    fs::remove_all(menuFolder());
  }
  void TearDown() override {
    // Every Windows process of the prefix ends with the test, before its
    // display does.
    if (!wineRun_.empty()) testing_support::runCommand({wineRun_, "--stop"});
    LauncherTest::TearDown();
  }

  // The display has no window manager: Wine is told so once for the prefix.
  void unmanagedWindows() {
    const std::string mark = prefix_ + "/.pelora-unmanaged";
    if (fs::exists(mark)) return;
    const auto r = wine({"reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    testing_support::runCommand({wineRun_, "--stop"});
    writeFile(mark, "");
  }

  testing_support::CommandResult wine(std::vector<std::string> args) {
    args.insert(args.begin(), wineRun_);
    return testing_support::runCommand(args);
  }
  std::string menuFolder() const { return prefix_ + "/" + kMenuFolder; }

  // The game folder a player installs into: the game's program, its VFS
  // library (here the stand-in) and files, the number of the last patch.
  void writeGameFolder() {
    writeFile(game() + "/dProtect.exe", "the game");
    fs::copy_file(windowsBin_ + "/HarrowVFS.dll", game() + "/HarrowVFS.dll");
    fs::create_directories(game() + "/data");
    writeFile(game() + "/data/map.dat", "map");
    writeFile(game() + "/patcher.file", "1");
    writeFile(game() + "/Uninstall.exe", "the game's own uninstaller");
  }

  testing_support::CommandResult install() {
    return wine({onlyFile(packages_, ".exe"), "/S", "/D=" + windowsPath(game())});
  }

  // Runs UNINSTALLER silently, as its menu entry does, and waits until it is
  // done: it copies itself away, and that copy removes the original last.
  void uninstall(const std::string &uninstaller) {
    const auto r = wine({uninstaller, "/S"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int i = 0; i < 300 && fs::exists(hostPath(uninstaller)); ++i)
      ::usleep(100 * 1000);
    ASSERT_FALSE(fs::exists(hostPath(uninstaller)));
  }

  // Starts PROGRAM (a Windows path) in FOLDER (a Windows path) through Wine.
  int startIn(const std::string &program, const std::string &folderPath, const std::vector<std::string> &env = {}) {
    launcherProgram = folder() + "/start-package.sh";
    writeFile(launcherProgram, "#!/bin/sh\ncd \"" + hostPath(folderPath) + "\" || exit 126\nexec \"" + wineRun_ +
                                   "\" \"" + program + "\"\n");
    fs::permissions(launcherProgram, fs::perms::owner_all);
    return startLauncher(env);
  }

  // The window is the skin's: the background outside the controls and each
  // button's bitmap, pixel for pixel.
  void expectSkinShown(const std::string &name) {
    const std::string skin = game() + "/patcher/skin_pelora";
    const auto rects = styleRects(skin + "/tessarin.style");
    const Image bg = loadImage(skin + "/bg.bmp");
    ASSERT_EQ(bg.width, 500);
    ASSERT_EQ(bg.height, 500);
    const char *buttons[] = {"minimize", "close", "startgame", "register", "cancel"};
    std::map<std::string, Image> bitmaps;
    for (const char *b : buttons)
      bitmaps[b] = loadImage(skin + "/" + b + ".bmp");
    long compared = 0, differing = 0;
    const bool shown = waitForScreen(
        name,
        [&](const Image &shot) {
          compared = differing = 0;
          for (int y = 0; y < 500; ++y)
            for (int x = 0; x < 500; ++x) {
              Rgb want = bg.at(x, y);
              bool control = false;
              for (const auto &[section, r] : rects)
                if (r.contains(x, y)) {
                  control = true;
                  const auto b = bitmaps.find(section);
                  if (b != bitmaps.end() && b->second.width == r.w && b->second.height == r.h) {
                    want = b->second.at(x - r.x, y - r.y);
                    control = false;
                  }
                }
              if (control) continue;
              ++compared;
              if (!(shot.at(kWx + x, kWy + y) == want)) ++differing;
            }
          return differing == 0;
        },
        15000);
    EXPECT_TRUE(shown) << differing << " of " << compared << " pixels differ from the skin";
    EXPECT_GT(compared, 90000);
  }

  // The launcher ends at its close button.
  void closeAndExpectEnd(int pid) {
    const auto close = styleRects(game() + "/patcher/skin_pelora/tessarin.style").at("close");
    click(kWx + close.x + close.w / 2, kWy + close.y + close.h / 2);
    EXPECT_EQ(waitExit(pid, 15000), 0) << testing::PrintToString(boxes());
    EXPECT_TRUE(waitWindowGone(kTitle));
  }

  std::string packages_, wineRun_, prefix_, windowsBin_;
};

// A: into a game folder; B: its menu entry starts the launcher against nginx,
// and the installed patch run applies a RAR patch; C: the uninstaller leaves
// the game, patcher.file and the patch's files and removes the rest.
TEST_F(Win32PackageTest, InstallerInstallsIntoTheGameFolderStartsFromTheMenuAndUninstallsOnlyItsOwn) {
  writeGameFolder();
  const auto gameBefore = tree(game());
  const auto r = install();
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  for (const char *f : kProgramFiles)
    EXPECT_TRUE(fs::is_regular_file(game() + "/" + f)) << f;
  for (const char *f : kSkinFiles)
    EXPECT_EQ(readFile(game() + "/patcher/skin_pelora/" + f),
              readFile(std::string(PELORA_SOURCE_DIR) + "/assets/skin_pelora/" + f))
        << f;
  EXPECT_FALSE(fs::exists(game() + "/standin"));
  for (const auto &[file, content] : gameBefore)
    EXPECT_EQ(contentOf(game() + "/" + file), content) << file;

  const std::string g = windowsPath(game());
  const std::map<std::string, std::string> entries = {
      {"PeloraOnline.lnk", g + "\\PeloraOnline.exe"},
      {"PeloraOnline Classic.lnk", g + "\\PeloraOnlineClassic.exe"},
      {"Uninstall PeloraOnline.lnk", g + "\\PeloraOnline-Uninstall.exe"}};
  std::set<std::string> inMenu;
  for (const auto &e : fs::directory_iterator(menuFolder()))
    inMenu.insert(e.path().filename().string());
  EXPECT_EQ(inMenu.size(), entries.size()) << testing::PrintToString(inMenu);
  for (const auto &[entry, target] : entries) {
    ASSERT_TRUE(fs::exists(menuFolder() + "/" + entry)) << entry;
    const Shortcut s = readShortcut(menuFolder() + "/" + entry);
    EXPECT_EQ(s.target, target) << entry;
    EXPECT_EQ(s.workingFolder, g) << entry;
  }

  // The menu entry's launcher against nginx, nothing new on the list.
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD base.rar\r\n");
  testing_support::NginxServer nginx(folder() + "/nginx", serverRoot());
  ASSERT_TRUE(nginx.running()) << nginx.errorLog();
  const Shortcut entry = readShortcut(menuFolder() + "/PeloraOnline.lnk");
  const int pid = startIn(entry.target, entry.workingFolder, {"PELORA_SERVER_URL=" + nginx.url()});
  const auto window = waitForWindow(kTitle, 60000);
  ASSERT_TRUE(window) << readFile(folder() + "/launcher.out") << testing::PrintToString(boxes());
  ASSERT_TRUE(waitForStatus("Status: No new updates.", 30000))
      << testing::PrintToString(statusTexts()) << testing::PrintToString(boxes());
  expectSkinShown("installed");
  // Neither the installer nor the uninstaller touches a running launcher's
  // folder (the uninstaller run in place, to see its status).
  const auto gameWhileRunning = tree(game());
  EXPECT_NE(install().status, 0);
  EXPECT_NE(wine({g + "\\PeloraOnline-Uninstall.exe", "/S", "_?=" + g}).status, 0);
  EXPECT_EQ(tree(game()), gameWhileRunning);
  EXPECT_TRUE(fs::exists(menuFolder() + "/PeloraOnline.lnk"));
  closeAndExpectEnd(pid);

  // The installed patch run with a new RAR patch: the installed
  // libarchive.dll unpacks it.
  serveFile(serverRoot(), "/downloads/patchlist1.txt", "1 FLD base.rar\r\n2 FLD folders.rar\r\n");
  fs::copy_file(testing_support::fixturePath("rar/rar4-store-folders.rar"), serverRoot() + "/downloads/folders.rar");
  const auto run = wine({g + "\\pelora-patch.exe", "--dir", g, "--server", nginx.url()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(readFile(game() + "/patcher.file"), "2");
  EXPECT_TRUE(fs::exists(game() + "/testdir/test.txt"));

  const auto patched = tree(game());
  uninstall(readShortcut(menuFolder() + "/Uninstall PeloraOnline.lnk").target);
  // What is left is exactly what was there before the uninstaller but its
  // own files: the game, patcher.file, the patch's files.
  std::map<std::string, std::string> expected;
  for (const auto &[file, content] : patched) {
    bool installed = file == "PeloraOnline-Uninstall.ini" || file == "licenses" || file.rfind("licenses/", 0) == 0 ||
                     file == "patcher/skin_pelora" || file.rfind("patcher/skin_pelora/", 0) == 0;
    for (const char *f : kProgramFiles)
      installed = installed || file == f;
    if (!installed) expected[file] = content;
  }
  // The patcher folder stays only while it holds anything of the launcher's.
  bool patcherHolds = false;
  for (const auto &[file, content] : expected)
    patcherHolds = patcherHolds || file.rfind("patcher/", 0) == 0;
  if (!patcherHolds) expected.erase("patcher");
  const auto after = tree(game());
  EXPECT_EQ(after.count("patcher"), expected.count("patcher"));
  for (const auto &[file, content] : expected)
    EXPECT_EQ(contentOf(game() + "/" + file), content) << file;
  for (const auto &[file, content] : after)
    EXPECT_TRUE(expected.count(file)) << file << " was left";
  EXPECT_FALSE(fs::exists(menuFolder()));
  EXPECT_NE(
      wine({"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PeloraOnline"}).status, 0);
}

// The skin: a player's own files are neither written over nor removed, an
// installed file the player changed stays at the uninstall, and a second
// install over the first still removes what it wrote.
TEST_F(Win32PackageTest, InstallerKeepsThePlayersSkinFilesAndRemovesOnlyUnchangedOnesItWrote) {
  writeGameFolder();
  const std::string skin = game() + "/patcher/skin_pelora";
  fs::create_directories(skin);
  writeFile(skin + "/tessarin.style", "; the player's own layout\r\n");
  writeFile(skin + "/bg.bmp", "the player's own background");
  ASSERT_EQ(install().status, 0);
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readFile(skin + "/tessarin.style"), "; the player's own layout\r\n");
  EXPECT_EQ(readFile(skin + "/bg.bmp"), "the player's own background");
  EXPECT_EQ(readFile(skin + "/cancel.bmp"),
            readFile(std::string(PELORA_SOURCE_DIR) + "/assets/skin_pelora/cancel.bmp"));
  // The player edits an installed bitmap.
  writeFile(skin + "/close.bmp", "the player's own close button");

  uninstall(windowsPath(game()) + "\\PeloraOnline-Uninstall.exe");
  std::set<std::string> left;
  for (const auto &e : fs::directory_iterator(skin))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"bg.bmp", "close.bmp", "tessarin.style"}));
  EXPECT_EQ(readFile(skin + "/close.bmp"), "the player's own close button");
  EXPECT_FALSE(fs::exists(game() + "/PeloraOnline.exe"));
  EXPECT_EQ(readFile(game() + "/patcher.file"), "1");
  EXPECT_EQ(readFile(game() + "/dProtect.exe"), "the game");
}

// D: the zip's folder copied into a game folder (all but standin/, as the
// readme says): its launcher starts there with the zip's skin.
TEST_F(Win32PackageTest, ZipCopiedIntoTheGameFolderStartsTheLauncher) {
  const std::string unpacked = folder() + "/unpacked";
  fs::create_directories(unpacked);
  const auto r = testing_support::runCommand(
      {PELORA_CMAKE, "-E", "chdir", unpacked, PELORA_CMAKE, "-E", "tar", "xf", onlyFile(packages_, ".zip")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<fs::path> top;
  for (const auto &e : fs::directory_iterator(unpacked))
    top.push_back(e.path());
  ASSERT_EQ(top.size(), 1u);
  // The layout the launchers rely on: the default skin below their folder.
  for (const char *f : {"PeloraOnline.exe", "PeloraOnlineClassic.exe", "libarchive.dll", "README-Windows.txt",
                        "patcher/skin_pelora/tessarin.style", "standin/HarrowVFS.dll"})
    EXPECT_TRUE(fs::is_regular_file(top[0] / f)) << f;

  writeGameFolder();
  for (const auto &e : fs::directory_iterator(top[0]))
    if (e.path().filename() != "standin")
      fs::copy(e.path(), fs::path(game()) / e.path().filename(), fs::copy_options::recursive);
  serveNothingNew(serverRoot(), game());
  const int pid = startIn(windowsPath(game()) + "\\PeloraOnline.exe", windowsPath(game()));
  const auto window = waitForWindow(kTitle, 60000);
  ASSERT_TRUE(window) << readFile(folder() + "/launcher.out") << testing::PrintToString(boxes());
  ASSERT_TRUE(waitForStatus("Status: No new updates.", 30000)) << testing::PrintToString(statusTexts());
  expectSkinShown("zip");
  closeAndExpectEnd(pid);
  EXPECT_EQ(readFile(game() + "/patcher.file"), "1");
}
