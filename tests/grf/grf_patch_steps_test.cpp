/*
 * Runs the patch steps on files in a temporary folder: merging the main archive, merging patches,
 * removing entries and repacking the result in the main archive's place. The merges collect
 * entries in a shared map and archive set, from which the repack builds the new archive. The
 * repack tests merge the main archive first, then the patch, and hand the state from the first
 * merge to the repack. Failures come back as return values, while front records the message boxes
 * and status texts.
 */
#include "patch/grf_patch_steps.h"

#include "grf_builder.h"
#include "platform/file_ops.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace grf_test;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// GoogleTest builds a new fixture object for each test, so the map, the set and the changed flag
// carry over between steps of one test but not between tests.
class GrfPatchStepsTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    fillPatcherSettings(settings, Variant::Pelora);
    // The repack's temporary archive (patcher/3DDATA.vfs) and the backup (patcher/vfs.bak) both go
    // in here.
    platform::createFolder("patcher");
  }
  // The tests pass 0 for no backup, and 1 or 3 to turn it on.
  void useMain(const std::string &name, int backup) {
    copyField(settings.mainArchiveName, name);
    settings.backupMainArchive = static_cast<std::int16_t>(backup);
  }
  // The failure's message, after checking its reason.
  static std::string messageOf(const MaybeFailure &failure, FailureReason reason) {
    // Without a failure there is nothing to dereference; the placeholder text makes the caller's
    // comparison fail instead.
    if (!failure) return "(no failure)";
    EXPECT_EQ(failure->reason, reason) << failure->message;
    return failure->message;
  }
  // The main archive's state, merged without a failure.
  MainArchiveState mergeMain(const std::string &path) {
    MainArchiveState state;
    const MaybeFailure failure = mergeMainArchive(game(), {path, PatchKind::Grf}, set, map, state);
    // GoogleTest evaluates the streamed text only when the expectation fails, which is when
    // failure holds a value, so the dereference needs no check of its own.
    EXPECT_FALSE(failure) << failure->message;
    return state;
  }
  // The merge reports through changed, which the tests reset by hand where they need a new answer.
  void merge(const std::string &path) {
    const MaybeFailure failure = mergeGrfPatch(game(), {path, PatchKind::Grf}, set, map, changed);
    EXPECT_FALSE(failure) << failure->message;
  }
  MaybeFailure replaceMain(const MainArchiveState &main) {
    return replaceMainArchive(game(), set, map, settings, main);
  }
  // Names come in the order of the archive's entry table and are not sorted here, so comparing the
  // list also checks the order the repack wrote.
  std::vector<std::string> names(const std::string &path) {
    std::vector<std::string> out;
    GrfArchive *a = grf_archive_open(path.c_str(), "rb", nullptr);
    EXPECT_TRUE(a) << path;
    // The null check in the condition gives an empty list after a failed open.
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

// For data.part1.grf the text after the first dot is "part1.grf", so it does not count, although
// the name ends in .grf. Letter case is ignored, and a bare "grf" has no dot.
TEST_F(GrfPatchStepsTest, ExtensionIsTheTextAfterTheFirstDot) {
  const struct {
    const char *path;
    bool grf;
  } cases[] = {{"a.grf", true}, {"A.GPF", true},  {"x.Grf", true},      {"data.part1.grf", false},
               {"grf", false},  {"a.rar", false}, {"3DDATA.VFS", false}};
  for (const auto &c : cases)
    EXPECT_EQ(hasGrfExtension(c.path), c.grf) << c.path;
}

TEST_F(GrfPatchStepsTest, MergeAndRemove) {
  writeFile("dirs.grf", buildArchive({dirItem("d")}));
  merge("dirs.grf");
  EXPECT_FALSE(changed) << "an archive without files changes nothing";
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  merge("p.grf");
  EXPECT_TRUE(changed);
  // Reset so that the next check speaks for the removal alone. Names match by exact case: "A.txt"
  // leaves the entry a.txt in place and the flag false.
  changed = false;
  removeGrfEntry({"A.txt", PatchKind::GrfDelete}, map, changed);
  EXPECT_FALSE(changed);
  removeGrfEntry({"a.txt", PatchKind::GrfDelete}, map, changed);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(map.empty());
  writeFile("bad.grf", "no archive");
  EXPECT_EQ(
      messageOf(mergeGrfPatch(game(), {"bad.grf", PatchKind::Grf}, set, map, changed), FailureReason::DamagedArchive),
      "Patch has invalid format: bad.grf");
}

TEST_F(GrfPatchStepsTest, MainArchiveByHeaderNotByName) {
  // A GRF archive under the Classic build's name contributes its entries.
  writeFile("3DDATA.vfs", buildArchive({fileItem("old.txt", "old"), dirItem("d")}));
  MainArchiveState state = mergeMain("3DDATA.vfs");
  EXPECT_TRUE(state.exists);
  EXPECT_TRUE(state.isGrf);
  // Two entries went in, but only old.txt is counted: the folder entry d does not reach the map.
  EXPECT_EQ(map.size(), 1u);
  // Emptied so that the checks below see only what the later archives contribute.
  map.clear();
  // The game's own VFS archive contributes nothing.
  writeFile("3DDATA.VFS2", "VFS index, not a GRF archive");
  state = mergeMain("3DDATA.VFS2");
  EXPECT_TRUE(state.exists);
  EXPECT_FALSE(state.isGrf);
  EXPECT_TRUE(map.empty());
  // A missing main archive under another name is created later by the repack.
  state = mergeMain("missing.VFS");
  EXPECT_FALSE(state.exists);
  EXPECT_TRUE(map.empty());
  // Under a grf or gpf name it must be an archive.
  for (const char *path : {"missing.grf", "text.gpf"}) {
    // Only text.gpf is written, so the loop covers both a missing file and one that is no archive;
    // they give the same message.
    if (std::string(path) == "text.gpf") writeFile(path, "plain text");
    EXPECT_EQ(
        messageOf(mergeMainArchive(game(), {path, PatchKind::Grf}, set, map, state), FailureReason::DamagedArchive),
        std::string("Patch has invalid format: ") + path);
  }
  EXPECT_FALSE(changed);
}

TEST_F(GrfPatchStepsTest, RepackReplacesMainArchiveWithBackup) {
  useMain("data.grf", 1);
  const std::string oldMain = buildArchive({fileItem("keep.txt", "keep"), fileItem("old.txt", "old")});
  writeFile("data.grf", oldMain);
  writeFile("patcher/vfs.bak", "an earlier backup");
  // A loose file that no map entry names; the repack still has to clear the whole patcher/data
  // folder.
  writeFile("patcher/data/x/leftover.txt", "x");
  writeFile("p.grf", buildArchive({fileItem("old.txt", "new"), fileItem("new.txt", "new")}));
  const MainArchiveState main = mergeMain("data.grf");
  merge("p.grf");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(replaceMain(main));
  EXPECT_TRUE(boxTexts().empty());
  // The main archive gives keep.txt and old.txt, the patch old.txt and new.txt: three names, as
  // old.txt is in both, written in name order.
  EXPECT_EQ(names("data.grf"), (std::vector<std::string>{"keep.txt", "new.txt", "old.txt"}));
  EXPECT_EQ(readFile("patcher/vfs.bak"), oldMain) << "the replaced archive is the backup";
  EXPECT_FALSE(platform::pathExists("patcher/3DDATA.vfs"));
  EXPECT_FALSE(platform::pathExists("patcher/data"));
  EXPECT_EQ(set.archiveCount(), 0u) << "the merge set was released";
  EXPECT_EQ(front.statusTexts().front(), "Status: Repacking files...\r\nInfo:-----\r\nProgress:-----");
}

TEST_F(GrfPatchStepsTest, RepackWithoutBackupAndOfAMissingMainArchive) {
  useMain("3DDATA.vfs", 0);
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  // No file exists yet, and the name does not end in grf or gpf, so this reports a missing archive
  // rather than a failure.
  MainArchiveState main = mergeMain("3DDATA.vfs");
  merge("p.grf");
  EXPECT_FALSE(replaceMain(main));
  EXPECT_EQ(names("3DDATA.vfs"), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(platform::pathExists("patcher/vfs.bak"));
  EXPECT_TRUE(boxTexts().empty());

  // With the backup on, a missing main archive cannot be backed up: the
  // message, and then the new archive goes into place.
  platform::deleteFile("3DDATA.vfs");
  useMain("3DDATA.vfs", 3);
  map.clear();
  main = mergeMain("3DDATA.vfs");
  merge("p.grf");
  EXPECT_FALSE(replaceMain(main));
  EXPECT_EQ(boxTexts(), std::vector<std::string>{"Failed to make a backup of 3DDATA.vfs"});
  EXPECT_EQ(names("3DDATA.vfs"), std::vector<std::string>{"a.txt"});
}

// The foreign archive adds nothing to the map, which holds a.txt alone, so a repack would put an
// archive without the game's data in its place. The refusal comes before a temporary file or a
// backup is made.
TEST_F(GrfPatchStepsTest, RefusesToReplaceAnArchiveThatIsNotGrf) {
  useMain("3DDATA.VFS", 1);
  writeFile("3DDATA.VFS", "the game's own archive");
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  const MainArchiveState main = mergeMain("3DDATA.VFS");
  merge("p.grf");
  const std::string message = messageOf(replaceMain(main), FailureReason::Repack);
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves its ending open.
  EXPECT_EQ(message.rfind("Cannot repack into 3DDATA.VFS: it is not a GRF archive", 0), 0u) << message;
  EXPECT_EQ(readFile("3DDATA.VFS"), "the game's own archive");
  EXPECT_FALSE(platform::pathExists("patcher/3DDATA.vfs"));
  EXPECT_FALSE(platform::pathExists("patcher/vfs.bak"));
}

TEST_F(GrfPatchStepsTest, FailedBackupKeepsTheMainArchive) {
  useMain("data.grf", 1);
  const std::string oldMain = buildArchive({fileItem("keep.txt", "keep")});
  writeFile("data.grf", oldMain);
  // Writing a file below vfs.bak makes vfs.bak a folder, so the backup cannot take that name.
  // Unlike with a missing main archive, this ends in a failure, since the old archive still stands
  // in the way.
  writeFile("patcher/vfs.bak/blocker", "a folder in the backup's place");
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  const MainArchiveState main = mergeMain("data.grf");
  merge("p.grf");
  const std::string message = messageOf(replaceMain(main), FailureReason::DiskWrite);
  EXPECT_EQ(message, "Failed to move file (data.grf) to original path, temporary name is patcher\\3DDATA.vfs");
  EXPECT_EQ(boxTexts(), std::vector<std::string>{"Failed to make a backup of data.grf"})
      << "the failure is not shown by the step";
  EXPECT_EQ(readFile("data.grf"), oldMain);
  // The finished repack stays under its temporary name with the entries of both archives, and the
  // message tells the user where it is.
  EXPECT_EQ(names("patcher/3DDATA.vfs"), (std::vector<std::string>{"a.txt", "keep.txt"}));
}

TEST_F(GrfPatchStepsTest, FailedRepackIsAFailureAndLeavesTheMainArchive) {
  useMain("data.grf", 1);
  const std::string oldMain = buildArchive({fileItem("keep.txt", "keep")});
  writeFile("data.grf", oldMain);
  writeFile("p.grf", buildArchive({fileItem("a.txt", "a")}));
  const MainArchiveState main = mergeMain("data.grf");
  merge("p.grf");
  // A null value makes the repack read the file from the path in the key.
  map["patcher\\data\\gone.bin"] = nullptr; // a loose file that is not there
  EXPECT_EQ(messageOf(replaceMain(main), FailureReason::Repack),
            "Failed to repack into temporary file patcher\\3DDATA.vfs");
  EXPECT_EQ(readFile("data.grf"), oldMain);
  // A repack that breaks off leaves no temporary archive, whereas a finished one that could not be
  // moved is kept.
  EXPECT_FALSE(platform::pathExists("patcher/3DDATA.vfs"));
  EXPECT_NE(boxTexts().front().find("gone.bin"), std::string::npos) << boxTexts().front();
}

} // namespace
