// Starting from the menu: which folders hold a game, the menu entries
// written for a game folder (read back by GLib's own desktop entry parser),
// and under Xvfb the folder chooser of a launcher started in an empty home
// folder, the entry it adds and the next start that needs no question.
#include "gtk/game_folder_choice.h"
#include "gui_session.h"

#include <filesystem>
#include <gio/gdesktopappinfo.h>
#include <glib.h>

using namespace gui_testing;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

const char *const kTitle = "Drovik-Pelora - Patcher";

class GameFolderTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    saved_ = {save("HOME"), save("XDG_DATA_HOME")};
    ::setenv("HOME", (folder() + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder() + "/data").c_str(), 1);
    fs::create_directories(folder() + "/home");
  }
  void TearDown() override {
    restore("HOME", saved_[0]);
    restore("XDG_DATA_HOME", saved_[1]);
    TempFolderTest::TearDown();
  }
  std::string applications() const { return folder() + "/data/applications"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(applications(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

private:
  static std::optional<std::string> save(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char *name, const std::optional<std::string> &v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(GameFolderTest, HoldsAGameWhenOneOfTheGamesFilesIsThere) {
  struct Case {
    std::vector<std::string> files, folders;
    Variant variant;
    bool game;
  } cases[] = {
      {{}, {}, Variant::Pelora, false},
      // A first start in the home folder made these; they are no game.
      {{}, {"patcher", "patcher/skin_pelora"}, Variant::Pelora, false},
      {{"readme.txt", "patcher.txt"}, {"3DDATA"}, Variant::Pelora, false},
      {{"patcher.file"}, {}, Variant::Pelora, true},
      {{"DPROTECT.EXE"}, {}, Variant::Pelora, true},
      {{"3ddata.vfs"}, {}, Variant::Pelora, true},
      {{"3DDATA.vfs"}, {}, Variant::Classic, true},
      {{"Data.Idx"}, {}, Variant::Classic, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string dir = folder() + "/case" + std::to_string(n++);
    fs::create_directories(dir);
    for (const std::string &f : c.folders)
      fs::create_directories(dir + "/" + f);
    for (const std::string &f : c.files)
      writeFile(dir + "/" + f, "x");
    EXPECT_EQ(folderHoldsGame(dir, c.variant), c.game) << dir;
  }
  EXPECT_FALSE(folderHoldsGame(folder() + "/missing", Variant::Pelora));
}

TEST_F(GameFolderTest, OnlyTheHomeAndRootFoldersAreMenuStarts) {
  EXPECT_TRUE(isMenuStartFolder(folder() + "/home"));
  EXPECT_TRUE(isMenuStartFolder(folder() + "/home/."));
  EXPECT_TRUE(isMenuStartFolder("/"));
  fs::create_directories(folder() + "/home/games");
  EXPECT_FALSE(isMenuStartFolder(folder() + "/home/games"));
  EXPECT_FALSE(isMenuStartFolder(folder()));
}

// Folder and program names that need the entry's escapes: GLib reads the
// written entry back to the same working folder and the same program.
TEST_F(GameFolderTest, EntryStartsTheProgramInTheFolderWhateverTheirNames) {
  const std::string odd[] = {"plain",       "with space", " leading blank", "quote\"d 'n' $HOME `x`",
                             "back\\slash", "100% game",  "Ünïcødé ゲーム", "semi;colon&amp"};
  for (const std::string &name : odd) {
    SCOPED_TRACE(name);
    const std::string game = folder() + "/games/" + name;
    // GIO looks for an Exec program with its %% still doubled: a % is tried
    // in the folder's name only (and in the program's below).
    const std::string program =
        folder() + "/bin " + (name.find('%') == std::string::npos ? name : "x") + "/PeloraOnline";
    fs::create_directories(game);
    // GIO takes entries whose program is there to run.
    fs::create_directories(fs::path(program).parent_path());
    writeFile(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    std::string why;
    const std::optional<std::string> path = writeGameFolderEntry(Variant::Pelora, program, game, &why);
    ASSERT_TRUE(path) << why;
    EXPECT_EQ(fs::path(*path).parent_path(), fs::path(applications()));

    GKeyFile *keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, path->c_str(), G_KEY_FILE_NONE, nullptr));
    gchar *workFolder = g_key_file_get_string(keys, "Desktop Entry", "Path", nullptr);
    gchar *title = g_key_file_get_string(keys, "Desktop Entry", "Name", nullptr);
    EXPECT_EQ(std::string(workFolder ? workFolder : ""), game);
    EXPECT_EQ(std::string(title ? title : ""), "PeloraOnline (" + name + ")");
    g_free(workFolder);
    g_free(title);
    g_key_file_free(keys);

    const auto valid = testing_support::runCommand({"/usr/bin/desktop-file-validate", *path});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

    GDesktopAppInfo *info = g_desktop_app_info_new_from_filename(path->c_str());
    ASSERT_NE(info, nullptr);
    gchar **argv = nullptr;
    gint argc = 0;
    ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
    // The command line GIO runs: the program alone, with its % unescaped.
    ASSERT_EQ(argc, 1);
    std::string run = argv[0];
    for (size_t at; (at = run.find("%%")) != std::string::npos;)
      run.replace(at, 2, "%");
    EXPECT_EQ(run, program);
    g_strfreev(argv);
    g_object_unref(info);
  }
  // Each folder its own entry, read back in full.
  auto remembered = rememberedGameFolders(Variant::Pelora);
  std::sort(remembered.begin(), remembered.end());
  std::vector<std::string> expected;
  for (const std::string &name : odd)
    expected.push_back(folder() + "/games/" + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remembered, expected);
  EXPECT_TRUE(rememberedGameFolders(Variant::Classic).empty());
  const auto text = gameFolderEntryText(Variant::Pelora, "/opt/100% x/PeloraOnline", folder());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"/opt/100%% x/PeloraOnline\"\n"), std::string::npos) << *text;
}

TEST_F(GameFolderTest, ChoosingTheSameFolderAgainReplacesItsEntry) {
  const std::string game = folder() + "/game";
  std::string why;
  const auto first = writeGameFolderEntry(Variant::Pelora, "/usr/bin/PeloraOnline", game, &why);
  const auto again = writeGameFolderEntry(Variant::Pelora, "/opt/pelora/bin/PeloraOnline", game, &why);
  const auto classic = writeGameFolderEntry(Variant::Classic, "/usr/bin/PeloraOnlineClassic", game, &why);
  ASSERT_TRUE(first && again && classic) << why;
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *classic);
  EXPECT_EQ(entries().size(), 2u); // no temporary file left behind
  EXPECT_NE(readFile(*first).find("Exec=/opt/pelora/bin/PeloraOnline\n"), std::string::npos);
}

TEST_F(GameFolderTest, NamesThatCannotBeWrittenGetNoEntry) {
  const std::string refused[] = {folder() + "/line\nbreak", folder() + "/tab\there", folder() + "/latin1 \xe9t\xe9"};
  for (const std::string &game : refused) {
    std::string why;
    EXPECT_FALSE(writeGameFolderEntry(Variant::Pelora, "/usr/bin/PeloraOnline", game, &why));
    EXPECT_EQ(why, "the folder's name cannot be written into a menu entry");
  }
  EXPECT_FALSE(gameFolderEntryText(Variant::Pelora, "PeloraOnline", folder())); // not an absolute path
  EXPECT_TRUE(entries().empty());
}

TEST_F(GameFolderTest, AnUnwritableMenuFolderSaysWhere) {
  fs::create_directories(folder() + "/data");
  writeFile(applications(), "not a folder");
  std::string why;
  EXPECT_FALSE(writeGameFolderEntry(Variant::Pelora, "/usr/bin/PeloraOnline", folder() + "/game", &why));
  EXPECT_NE(why.find("cannot make " + applications()), std::string::npos) << why;
}

// The launcher itself, started where a menu starts it: in the home folder
// (the test's empty game folder is HOME here).
class MenuStartTest : public LauncherTest {
protected:
  std::string chooser() const { return "Choose the game folder - PeloraOnline"; }
  std::string home() const { return game(); }
  std::string chosen() const { return folder() + "/my game"; }
  std::vector<std::string> homeEnv() const { return {"HOME=" + home()}; }
  std::string applications() const { return folder() + "/data/applications"; }
};

TEST_F(MenuStartTest, EmptyHomeAsksForTheGameFolderAndCancelEndsQuietly) {
  const int pid = startLauncher(homeEnv());
  const auto id = waitForWindow(chooser());
  ASSERT_TRUE(id) << readFile(folder() + "/launcher.out");
  ::usleep(800 * 1000);
  screenshot("chooser");
  // All of it on the 1024 x 768 screen, its buttons too.
  const auto [left, top] = windowPosition(*id);
  const std::string geometry = x({"xdotool", "getwindowgeometry", *id}).out;
  const size_t at = geometry.find("Geometry: ");
  int w = 0, h = 0;
  ASSERT_TRUE(at != std::string::npos && std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &w, &h) == 2)
      << geometry;
  EXPECT_TRUE(left >= 0 && top >= 0 && left + w <= 1024 && top + h <= 768) << geometry;
  key(*id, "Escape");
  EXPECT_EQ(waitExit(pid, 10000), std::optional<int>(0));
  // Nothing was made in the home folder, and no entry was written.
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_FALSE(fs::exists(applications()));
}

TEST_F(MenuStartTest, ChosenFolderGetsAMenuEntryAndTheNextStartGoesThereAtOnce) {
  fs::create_directories(chosen() + "/patcher");
  writeTestSkin(chosen());
  serveNothingNew(serverRoot(), chosen());

  int pid = startLauncher(homeEnv());
  const auto id = waitForWindow(chooser());
  ASSERT_TRUE(id) << readFile(folder() + "/launcher.out");
  // The location field takes the folder's path; Return selects it.
  key(*id, "ctrl+l");
  x({"xdotool", "type", "--delay", "10", chosen()});
  ::usleep(300 * 1000);
  // The field completes the name with a selected "/"; without it, Return
  // takes the folder itself rather than a folder in it.
  key(*id, "Delete");
  screenshot("typed");
  key(*id, "Return");
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  EXPECT_TRUE(waitForStatus("Status: No new updates.", 15000));
  EXPECT_FALSE(fs::exists(home() + "/patcher")); // the run was in the chosen folder

  // The menu entry for that folder.
  std::vector<fs::path> written;
  for (const auto &e : fs::directory_iterator(applications()))
    written.push_back(e.path());
  ASSERT_EQ(written.size(), 1u);
  const std::string entry = readFile(written[0].string());
  EXPECT_NE(entry.find("\nPath=" + chosen() + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nName=PeloraOnline (my game)\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + fs::canonical(testing_support::binPath("PeloraOnline")).string() + "\n"),
            std::string::npos)
      << entry;
  ::kill(pid, SIGTERM);
  waitExit(pid, 10000);

  // Started from the general entry again: straight to that folder.
  pid = startLauncher(homeEnv());
  ASSERT_TRUE(waitForWindow(kTitle)) << readFile(folder() + "/launcher.out");
  EXPECT_FALSE(windowExists(chooser()));
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(MenuStartTest, AGameFolderStartsAsBeforeWithoutAQuestion) {
  // Started in a folder that is not the home folder, even an empty one: the
  // first run's workspace folder and box, as always.
  startLauncher();
  for (int waited = 0; waited < 20000 && !fs::exists(game() + "/patcher"); waited += 100)
    ::usleep(100 * 1000);
  EXPECT_TRUE(fs::is_directory(game() + "/patcher"));
  EXPECT_FALSE(windowExists(chooser()));
}

} // namespace
