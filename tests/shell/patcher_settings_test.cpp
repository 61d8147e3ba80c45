#include "app/build_config.h"
#include "app/patcher_settings.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(PatcherSettings, BuiltInValuesOfBothVariants) {
  PatcherSettings full, classic;
  fillPatcherSettings(full, Variant::Pelora);
  fillPatcherSettings(classic, Variant::Classic);
  const std::string host = kBuiltInServerHost;

  struct Row {
    const char* field;
    std::string full, classic;
  } rows[] = {
      {"windowTitle", full.windowTitle, classic.windowTitle},
      {"noticeUrl", full.noticeUrl, classic.noticeUrl},
      {"serverHost", full.serverHost, classic.serverHost},
      {"patchListPath", full.patchListPath, classic.patchListPath},
      {"gameProgram", full.gameProgram, classic.gameProgram},
      {"patchFolderPath", full.patchFolderPath, classic.patchFolderPath},
      {"mainArchiveName", full.mainArchiveName, classic.mainArchiveName},
      {"vfsArchiveName", full.vfsArchiveName, classic.vfsArchiveName},
      {"skinFolder", full.skinFolder, classic.skinFolder},
      {"rarPassword", full.rarPassword, classic.rarPassword},
  };
  const Row expected[] = {
      {"windowTitle", "Drovik-Pelora", "Drovik-Pelora"},
      {"noticeUrl", host + "/notice/index.php", host + "/notice/index.php"},
      {"serverHost", host, host},
      {"patchListPath", "/downloads/patchlist1.txt", "/downloads/patchlist.txt"},
      {"gameProgram", "dProtect.exe", "dProtect.exe"},
      {"patchFolderPath", "/downloads/", "/downloads/"},
      {"mainArchiveName", "3DDATA.VFS", "3DDATA.vfs"},
      {"vfsArchiveName", "3DDATA.VFS", ""},
      {"skinFolder", "skin_pelora", "skin_pelora"},
      {"rarPassword", "", ""},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].full, expected[i].full) << rows[i].field;
    EXPECT_EQ(rows[i].classic, expected[i].classic) << rows[i].field;
  }
  EXPECT_EQ(full.backupMainArchive, 1);
  EXPECT_EQ(classic.backupMainArchive, 3);
  EXPECT_EQ(full.startOption, 3);
  EXPECT_EQ(classic.startOption, 1);
  EXPECT_EQ(full.serverPort, kBuiltInServerPort);
  EXPECT_EQ(full.savePatchList, 0);
  EXPECT_EQ(sizeof full.windowTitle, 100u);
  EXPECT_EQ(sizeof full.mainArchiveName, 50u);
  EXPECT_EQ(sizeof full.gameProgram, 256u);
}

TEST(PatcherSettings, SkinPathsAreWindowsStyle) {
  PatcherSettings s;
  fillPatcherSettings(s, Variant::Pelora);
  DerivedPaths paths;
  deriveSkinPaths(s, paths);
  EXPECT_STREQ(paths.skinPath, "patcher\\skin_pelora");
  EXPECT_STREQ(paths.stylePath, "patcher\\skin_pelora\\tessarin.style");
}

TEST(PatcherSettings, UpdateServerAddresses) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
    const char* notice;
  } cases[] = {
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, "127.0.0.1:8080/notice/index.php"},
      {"localhost:81/", true, "localhost", 81, "localhost:81/notice/index.php"},
      {"updates.example", true, "updates.example", 80, "updates.example/notice/index.php"},
      {"http://host:0", false, "", 0, ""},
      {"http://host:99999", false, "", 0, ""},
      {"http://host/path", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    PatcherSettings s;
    fillPatcherSettings(s, Variant::Pelora);
    const PatcherSettings before = s;
    EXPECT_EQ(setUpdateServer(s, c.address), c.ok) << c.address;
    if (c.ok) {
      EXPECT_STREQ(s.serverHost, c.host);
      EXPECT_EQ(s.serverPort, c.port);
      EXPECT_STREQ(s.noticeUrl, c.notice);
    } else {
      EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << c.address;
    }
  }
}
