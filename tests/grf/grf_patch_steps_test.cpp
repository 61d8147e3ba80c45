/*
 * Runs the patcher's archive steps in the order an update uses them: merge the main archive, merge
 * or remove patch entries, then repack and swap the new archive into place. The steps share a
 * merge set, a name map and a changed flag, and the state returned by mergeMainArchive tells
 * replaceMainArchive what it is about to replace. Fatal errors end a step with an exception that
 * fatalOf turns into text, while lesser problems show up as message boxes. Many checks look at
 * what is left on disk afterwards, because a failed step must not cost the user the old main
 * archive.
 */
#include "patch/grf_patch_steps.h"

#include "grf_builder.h"
#include "platform/file_ops.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace grf_test;
using testing_support::FatalEnd;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class GrfPatchStepsTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    // The base class is set up before any file is touched, and the patcher folder is made here
    // because the repack writes its temporary archive into it.
    TempFolderTest::SetUp();
    fillPatcherSettings(settings, Variant::Pelora);
    platform::createFolder("patcher");
  }
  // Backup is a number, not a flag: 0 turns it off, and the tests use both 1 and 3 to turn it on.
  void useMain(const std::string &name, int backup) {
    copyField(settings.mainArchiveName, name);
    settings.backupMainArchive = static_cast<std::int16_t>(backup);
  }
  // The message of the fatal report that F ends with.
  template <class F> std::string fatalOf(F f) {
    try {
      f();
    } catch (const FatalEnd &end) {
      return end.message;
    }
    return "(no fatal report)";
  }
  // Returns the names in table order, so comparing with a sorted list also checks the order.
  std::vector<std::string> names(const std::string &path) {
    std::vector<std::string> out;
    GrfArchive *a = grf_archive_open(path.c_str(), "rb", nullptr);
    EXPECT_TRUE(a) << path;
    for (std::uint32_t i = 0; a && i < a->entry_count; ++i)
      out.push_back(a->entries[i].name);
    grf_archive_close(a);
    return out;
  }
  std::vector<std::string> boxTexts() const {
    std::vector<std::string> out;
    for (const auto &box : front.messageBoxes())
      out.push_back(box.text);
    return out;
  }
  PatcherSettings settings;
  GrfMergeSet set;
  GrfEntryMap map;
  bool changed = false;
};

TEST_F(GrfPatchStepsTest, ExtensionIsTheTextAfterTheFirstDot) {
  const struct {
    const char *path;
    // The case of the letters does not matter. data.part1.grf is refused because the text after
    // its first dot is "part1.grf", and a bare "grf" has no dot at all.
    bool grf;
  } cases[] = {{"a.grf", true}, {"A.GPF", true},  {"x.Grf", true},      {"data.part1.grf", false},
               {"grf", false},  {"a.rar", false}, {"3DDATA.VFS", false}};
  for (const auto &c : cases)
    EXPECT_EQ(hasGrfExtension(c.path), c.grf) << c.path;
}

TEST_F(GrfPatchStepsTest, MergeAndRemove) {
  writeFile("dirs.grf", buildArchive({dirItem("d")}));
  mergeGrfPatch({"dirs.grf", PatchKind::Grf}, set, map, changed);
  EXPECT_FALSE(changed) << "an archive without files changes nothing";
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  mergeGrfPatch({"p.grf", PatchKind::Grf}, set, map, changed);
  EXPECT_TRUE(changed);
  // The steps set the flag but do not clear it, so that one change among many patches is
  // remembered. The test has to reset it to see what the next call does.
  changed = false;
  removeGrfEntry({"A.txt", PatchKind::GrfDelete}, map, changed);
  EXPECT_FALSE(changed);
  removeGrfEntry({"a.txt", PatchKind::GrfDelete}, map, changed);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(map.empty());
  writeFile("bad.grf", "no archive");
  EXPECT_EQ(fatalOf([&] {
              mergeGrfPatch({"bad.grf", PatchKind::Grf}, set, map, changed);
            }),
            "Patch has invalid format: bad.grf");
}

TEST_F(GrfPatchStepsTest, MainArchiveByHeaderNotByName) {
  // A GRF archive under the Classic build's name contributes its entries.
  writeFile("3DDATA.vfs", buildArchive({fileItem("old.txt", "old"), dirItem("d")}));
  MainArchiveState state = mergeMainArchive({"3DDATA.vfs", PatchKind::Grf}, set, map);
  EXPECT_TRUE(state.exists);
  EXPECT_TRUE(state.isGrf);
  // The archive has two entries, but the directory does not enter the map.
  EXPECT_EQ(map.size(), 1u);
  map.clear();
  // The game's own VFS archive contributes nothing.
  writeFile("3DDATA.VFS2", "VFS index, not a GRF archive");
  // The file exists but its content is no GRF archive. That is not an error under this name; the
  // state records it, and replaceMainArchive decides later.
  state = mergeMainArchive({"3DDATA.VFS2", PatchKind::Grf}, set, map);
  EXPECT_TRUE(state.exists);
  EXPECT_FALSE(state.isGrf);
  EXPECT_TRUE(map.empty());
  // A missing main archive under another name is created later by the repack.
  state = mergeMainArchive({"missing.VFS", PatchKind::Grf}, set, map);
  EXPECT_FALSE(state.exists);
  EXPECT_TRUE(map.empty());
  // Under a grf or gpf name it must be an archive.
  EXPECT_EQ(fatalOf([&] {
              mergeMainArchive({"missing.grf", PatchKind::Grf}, set, map);
            }),
            "Patch has invalid format: missing.grf");
  writeFile("text.gpf", "plain text");
  EXPECT_EQ(fatalOf([&] {
              mergeMainArchive({"text.gpf", PatchKind::Grf}, set, map);
            }),
            "Patch has invalid format: text.gpf");
  // mergeMainArchive is not given the flag, so loading the main archive does not count as a change
  // that calls for a repack.
  EXPECT_FALSE(changed);
}

TEST_F(GrfPatchStepsTest, RepackReplacesMainArchiveWithBackup) {
  useMain("data.grf", 1);
  const std::string oldMain = buildArchive({fileItem("keep.txt", "keep"), fileItem("old.txt", "old")});
  writeFile("data.grf", oldMain);
  // An older backup is already there, to show that the new one replaces it and does not fail on
  // it.
  writeFile("patcher/vfs.bak", "an earlier backup");
  writeFile("patcher/data/x/leftover.txt", "x");
  writeFile("p.grf", buildArchive({fileItem("old.txt", "new"), fileItem("new.txt", "new")}));
  // The main archive has to be merged before the patch; the other way round, its old.txt would win
  // over the patched one.
  const MainArchiveState main = mergeMainArchive({"data.grf", PatchKind::Grf}, set, map);
  mergeGrfPatch({"p.grf", PatchKind::Grf}, set, map, changed);
  ASSERT_TRUE(changed);
  replaceMainArchive(set, map, settings, main);
  EXPECT_TRUE(boxTexts().empty());
  // Four entries went in, but old.txt is in both archives and appears once.
  EXPECT_EQ(names("data.grf"), (std::vector<std::string>{"keep.txt", "new.txt", "old.txt"}));
  EXPECT_EQ(readFile("patcher/vfs.bak"), oldMain) << "the replaced archive is the backup";
  // The temporary archive was moved, not copied, and the folder of loose files is gone with
  // everything in it.
  EXPECT_FALSE(platform::pathExists("patcher/3DDATA.vfs"));
  EXPECT_FALSE(platform::pathExists("patcher/data"));
  EXPECT_EQ(set.archiveCount(), 0u) << "the merge set was released";
  EXPECT_EQ(front.statusTexts().front(), "Status: Repacking files...\r\nInfo:-----\r\nProgress:-----");
}

TEST_F(GrfPatchStepsTest, RepackWithoutBackupAndOfAMissingMainArchive) {
  useMain("3DDATA.vfs", 0);
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  MainArchiveState main = mergeMainArchive({"3DDATA.vfs", PatchKind::Grf}, set, map);
  mergeGrfPatch({"p.grf", PatchKind::Grf}, set, map, changed);
  replaceMainArchive(set, map, settings, main);
  EXPECT_EQ(names("3DDATA.vfs"), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(platform::pathExists("patcher/vfs.bak"));
  EXPECT_TRUE(boxTexts().empty());

  // With the backup on, a missing main archive cannot be backed up: the
  // message, and then the new archive goes into place.
  platform::deleteFile("3DDATA.vfs");
  useMain("3DDATA.vfs", 3);
  // The replacement closed the set's archives, so the pointers left in the map must not be used
  // again. The patch is then opened and merged anew.
  map.clear();
  main = mergeMainArchive({"3DDATA.vfs", PatchKind::Grf}, set, map);
  mergeGrfPatch({"p.grf", PatchKind::Grf}, set, map, changed);
  replaceMainArchive(set, map, settings, main);
  // Without an old archive there is nothing in the way of the move, so the failed backup costs a
  // message and is not fatal. Compare the test below where the old archive still stands in its
  // place.
  EXPECT_EQ(boxTexts(), std::vector<std::string>{"Failed to make a backup of 3DDATA.vfs"});
  EXPECT_EQ(names("3DDATA.vfs"), std::vector<std::string>{"a.txt"});
}

TEST_F(GrfPatchStepsTest, RefusesToReplaceAnArchiveThatIsNotGrf) {
  useMain("3DDATA.VFS", 1);
  writeFile("3DDATA.VFS", "the game's own archive");
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  const MainArchiveState main = mergeMainArchive({"3DDATA.VFS", PatchKind::Grf}, set, map);
  mergeGrfPatch({"p.grf", PatchKind::Grf}, set, map, changed);
  // The state says that the file exists and is not a GRF archive. The refusal comes before
  // anything is written, so neither a temporary archive nor a backup is left.
  const std::string message = fatalOf([&] { replaceMainArchive(set, map, settings, main); });
  EXPECT_EQ(message.rfind("Cannot repack into 3DDATA.VFS: it is not a GRF archive", 0), 0u) << message;
  EXPECT_EQ(readFile("3DDATA.VFS"), "the game's own archive");
  EXPECT_FALSE(platform::pathExists("patcher/3DDATA.vfs"));
  EXPECT_FALSE(platform::pathExists("patcher/vfs.bak"));
}

TEST_F(GrfPatchStepsTest, FailedBackupKeepsTheMainArchive) {
  useMain("data.grf", 1);
  const std::string oldMain = buildArchive({fileItem("keep.txt", "keep")});
  writeFile("data.grf", oldMain);
  // Writing a file below vfs.bak makes that path a folder, so the main archive cannot be moved
  // there.
  writeFile("patcher/vfs.bak/blocker", "a folder in the backup's place");
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  const MainArchiveState main = mergeMainArchive({"data.grf", PatchKind::Grf}, set, map);
  mergeGrfPatch({"p.grf", PatchKind::Grf}, set, map, changed);
  const std::string message = fatalOf([&] { replaceMainArchive(set, map, settings, main); });
  // The old archive could not be moved away and must not be overwritten, so the final move fails
  // too. The message names the temporary file because the finished archive stays there.
  EXPECT_EQ(message, "Failed to move file (data.grf) to original path, temporary name is patcher\\3DDATA.vfs");
  ASSERT_EQ(boxTexts().size(), 2u);
  EXPECT_EQ(boxTexts()[0], "Failed to make a backup of data.grf");
  EXPECT_EQ(readFile("data.grf"), oldMain);
  // The new archive is complete, with the entries of both sources, so nothing is lost on either
  // side.
  EXPECT_EQ(names("patcher/3DDATA.vfs"), (std::vector<std::string>{"a.txt", "keep.txt"}));
}

TEST_F(GrfPatchStepsTest, FailedRepackIsFatalAndLeavesTheMainArchive) {
  useMain("data.grf", 1);
  const std::string oldMain = buildArchive({fileItem("keep.txt", "keep")});
  writeFile("data.grf", oldMain);
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  const MainArchiveState main = mergeMainArchive({"data.grf", PatchKind::Grf}, set, map);
  mergeGrfPatch({"p.grf", PatchKind::Grf}, set, map, changed);
  // Added straight to the map after the merges; the null pointer makes the repack look for the
  // file on disk, where it fails.
  map["patcher\\data\\gone.bin"] = nullptr; // a loose file that is not there
  EXPECT_EQ(fatalOf([&] { replaceMainArchive(set, map, settings, main); }),
            "Failed to repack into temporary file patcher\\3DDATA.vfs");
  EXPECT_EQ(readFile("data.grf"), oldMain);
  EXPECT_FALSE(platform::pathExists("patcher/3DDATA.vfs"));
  // The first box names the file that caused the failure, while the fatal text names just the
  // temporary archive.
  EXPECT_NE(boxTexts().front().find("gone.bin"), std::string::npos) << boxTexts().front();
}

} // namespace
