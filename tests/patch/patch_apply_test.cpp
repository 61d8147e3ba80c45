// Patch application: the dispatch by kind and extension, and the delete
// instructions with their security checks.
#include "patch/patch_apply.h"

#include "patch/grf_stage.h"
#include "patch/local_names.h"
#include "platform/file_ops.h"
#include "rar4_store_writer.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <sys/mount.h>

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The tests run inside a folder named game, one level down, so that the cases which climb out with
// .. have real files above the game folder to aim at, such as ../outside.txt.
class PatchApplyTest : public testing_support::TempFolderTest {
protected:
  // The order matters: the base prepares its folder first, game is made and entered next, and only
  // then is patcher created, so that it ends up inside game. The GRF stage is not set here;
  // FailuresComeBackAsValues, which needs one, makes it itself.
  void SetUp() override {
    TempFolderTest::SetUp();
    platform::createFolder("game");
    ::chdir("game");
    platform::createFolder("patcher");
    fillPatcherSettings(settings, Variant::Pelora);
    context.settings = &settings;
    context.game = &game();
  }
  // Steps back out of game before the base cleans up, so the base finds the current folder as it
  // left it.
  void TearDown() override {
    ::chdir("..");
    TempFolderTest::TearDown();
  }
  // The message of the failure applying ENTRY returned, or "" for none.
  std::string apply(const PatchEntry &entry) {
    // Flattens the outcome to its text, which is enough for tables of messages. A test that checks
    // the reason or the system error calls applyPatch directly.
    const ApplyOutcome outcome = applyPatch(entry, context);
    return outcome.failure ? outcome.failure->message : "";
  }
  // Writes an archive with one item whose text names the archive it came from. The ASSERT leaves
  // only this helper when it fails, not the test that called it.
  void makeRar(const std::string &path) {
    Rar4StoreWriter w(path);
    w.addFile("unpacked.txt", "from " + path);
    ASSERT_TRUE(w.finish());
  }
  PatcherSettings settings{};
  // Holds the address of settings, which is declared above it and so is destroyed after it.
  PatchApplyContext context;
};

// The first dot counts, not the last: data.part1.rar gives part1.rar, which is why the next test
// expects that archive to stay packed. Upper case is kept as written, and a name without a dot
// gives an empty extension.
TEST_F(PatchApplyTest, ExtensionIsTheTextAfterTheFirstDot) {
  EXPECT_EQ(patchExtension("p1.rar"), "rar");
  EXPECT_EQ(patchExtension("data.part1.rar"), "part1.rar");
  EXPECT_EQ(patchExtension("3DDATA.VFS"), "VFS");
  EXPECT_EQ(patchExtension("noext"), "");
}

// The extension alone decides. Every case holds the same valid RAR bytes, yet p.zip is left alone,
// while P.RAR is unpacked because the comparison ignores case.
TEST_F(PatchApplyTest, FolderKindUnpacksRarArchivesOnly) {
  struct Case {
    std::string path;
    bool unpacked;
  } cases[] = {{"p.rar", true}, {"P.RAR", true}, {"data.part1.rar", false}, {"p.zip", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Removes what the case before unpacked; otherwise p.zip would seem to have been unpacked
    // because of the file left by P.RAR.
    platform::deleteFile("unpacked.txt");
    makeRar(c.path);
    EXPECT_EQ(apply({c.path, PatchKind::Fld}), "");
    EXPECT_EQ(platform::pathExists("unpacked.txt"), c.unpacked);
    EXPECT_EQ(platform::pathExists(c.path), !c.unpacked); // an unpacked patch is deleted
    platform::deleteFile(c.path);
  }
}

// The refusal shows a message box but is not a failure: apply returns an empty text, so a run
// would go on, and the archive stays on disk.
TEST_F(PatchApplyTest, GrfArchiveSentAsVfsIsRefusedWithoutEndingTheRun) {
  writeFile("p.grf", "GRF");
  EXPECT_EQ(apply({"p.grf", PatchKind::Vfs}), "");
  ASSERT_EQ(front.messageBoxes().size(), 1u);
  EXPECT_EQ(front.messageBoxes()[0].text, "Trying to unpack gpf or grf in VFS !");
  EXPECT_TRUE(platform::pathExists("p.grf"));
}

// A slash or backslash at the end of the path says that a folder is meant; without one it is a
// file. The instruction must agree with what is on disk, but a target that does not exist counts
// as done, provided that the path stays inside the game folder: climbing out is refused even where
// nothing is there.
TEST_F(PatchApplyTest, DeleteInstructions) {
  struct Case {
    const char *name;
    std::string path;
    std::string fatal; // "" for none
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"folder with everything in it", "old\\data\\", "", {"old/data"}, {"old", "file.txt"}},
      {"folder named with slashes", "old/data/", "", {"old/data"}, {"old"}},
      {"file", "file.txt", "", {"file.txt"}, {"old/data/x.txt"}},
      {"file in a folder", "old\\data\\x.txt", "", {"old/data/x.txt"}, {"old/data"}},
      {"file in another case, as the Windows game names it", "OLD\\Data\\X.TXT", "", {"old/data/x.txt"}, {"old/data"}},
      {"folder in another case", "Old\\DATA\\", "", {"old/data"}, {"old", "file.txt"}},
      {"the link itself, never what it points at", "Escape", "", {"escape"}, {"../outside/victim.txt"}},
      {"missing folder", "nothing\\", "", {}, {"old", "file.txt"}},
      {"missing file", "nothing.txt", "", {}, {"old", "file.txt"}},
      {"climbing out",
       "..\\outside.txt",
       "Security alert: trying to delete a file above the patcher directory \"..\\outside.txt\"",
       {},
       {"../outside.txt"}},
      {"climbing out, nothing there",
       "..\\..\\nothing\\",
       "Security alert: trying to delete a file above the patcher directory \"..\\..\\nothing\\\"",
       {},
       {}},
      {"absolute path", "/tmp", "Security alert: trying to delete a file above the patcher directory \"/tmp\"", {}, {}},
      {"through a link that points out",
       "escape\\victim.txt",
       "Security alert: trying to delete a file above the patcher directory \"escape\\victim.txt\"",
       {},
       {"../outside/victim.txt"}},
      {"empty path", "", "Security alert: trying to delete the patcher directory", {}, {"old"}},
      {"the game folder itself", "old\\..\\", "Security alert: trying to delete the patcher directory", {}, {"old"}},
      {"file named, folder found",
       "old\\data",
       "Confused: patch tries to delete file \"old\\data\" while it is a folder -- aborting",
       {},
       {"old/data/x.txt"}},
      {"folder named, file found",
       "file.txt\\",
       "Confused: patch tries to delete folder \"file.txt\\\" while it is a file -- aborting",
       {},
       {"file.txt"}},
  };
  // Each case starts from the same tree, because the one before may have deleted part of it. The
  // files above the game folder are the ones that the climbing paths and the link could reach.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("old/data/x.txt", "x");
    writeFile("file.txt", "f");
    writeFile("../outside.txt", "o");
    writeFile("../outside/victim.txt", "v");
    // Only the case that deletes the link itself removes it, so it is made again just when it is
    // gone; creating it over an existing one would throw.
    if (!fs::is_symlink("escape")) fs::create_directory_symlink("../outside", "escape");
    EXPECT_EQ(apply({c.path, PatchKind::FldDelete}), c.fatal);
    // symlink_status looks at the name itself and does not follow links. For the path Escape this
    // tests that the link is gone, whatever has become of the folder it pointed to.
    for (const std::string &p : c.gone)
      EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const std::string &p : c.kept)
      EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    // Checked after every case, not just those that name the link: deleting escape must remove the
    // link and leave the contents of ../outside alone.
    EXPECT_TRUE(fs::exists("../outside/victim.txt"));
    EXPECT_TRUE(platform::isFolder("."));
  }
}

// A delete that cannot be done fails with the system's reason; it is never
// passed over as done.
TEST_F(PatchApplyTest, DeleteThatFailsEndsTheRun) {
  writeFile("busy/inside.txt", "x");
  // A mount point cannot be removed while something is mounted on it, so the delete fails with
  // EBUSY even for root. Mounting needs privileges, hence the skip where they are missing.
  if (::mount("tmpfs", "busy", "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The destructor also runs when an ASSERT leaves the test early, so the mount is gone before
  // TearDown. MNT_DETACH lets go of it even if it is still in use.
  struct Unmount {
    ~Unmount() { ::umount2("busy", MNT_DETACH); }
  } unmount;
  const ApplyOutcome outcome = applyPatch({"busy\\", PatchKind::FldDelete}, context);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->reason, FailureReason::DiskWrite);
  EXPECT_EQ(outcome.failure->message, "Failed to delete \"busy\\\": Device or resource busy");
  EXPECT_EQ(outcome.failure->systemError, EBUSY) << "the process ends with the system's code";
  EXPECT_TRUE(fs::is_directory("busy"));
}

// Every kind of patch hands its failure up as a value: the reason and the
// text the run's box shows; the failure is not shown here, and nothing is
// recorded as applied.
TEST_F(PatchApplyTest, FailuresComeBackAsValues) {
  copyField(settings.mainArchiveName, "3DDATA.VFS"); // the game's own archive: no GRF archive
  const std::string vfsArchive = settings.vfsArchiveName;
  // Which step of the run meets the failure.
  enum class Step { Apply, MainArchive, Repack };
  // Each row names one input and the step that must refuse it. Most inputs go through applyPatch;
  // the last two rows concern the main archive, which has calls of its own.
  struct Case {
    const char *what;
    Step step;
    PatchEntry entry;
    FailureReason reason;
    std::string message;
  } cases[] = {
      {"a delete that climbs out",
       Step::Apply,
       {"..\\outside.txt", PatchKind::FldDelete},
       FailureReason::UnsafeName,
       "Security alert: trying to delete a file above the patcher directory \"..\\outside.txt\""},
      {"a delete of a file that is a folder",
       Step::Apply,
       {"folder", PatchKind::FldDelete},
       FailureReason::DeleteMismatch,
       "Confused: patch tries to delete file \"folder\" while it is a folder -- aborting"},
      {"a RAR patch that is no archive",
       Step::Apply,
       {"junk.rar", PatchKind::Fld},
       FailureReason::DamagedArchive,
       "Fatal error junk.rar"},
      {"a RAR patch that is not there",
       Step::Apply,
       {"missing.rar", PatchKind::Fld},
       FailureReason::DiskRead,
       "Fatal error missing.rar"},
      {"a RAR item that is encrypted",
       Step::Apply,
       {"secret.rar", PatchKind::Fld},
       FailureReason::EncryptedItem,
       "Fatal error secret.rar"},
      {"a RAR item named like a file the run keeps",
       Step::Apply,
       {"owned.rar", PatchKind::Fld},
       FailureReason::UnsafeName,
       reservedItemMessage("patcher.file", "owned.rar", "the record of the last patch applied")},
      {"a GRF patch to unpack that is no archive",
       Step::Apply,
       {"junk.grf", PatchKind::Fld},
       FailureReason::DamagedArchive,
       "Fatal error junk.grf"},
      {"a GRF patch to merge that is no archive",
       Step::Apply,
       {"junk.grf", PatchKind::Grf},
       FailureReason::DamagedArchive,
       "Patch has invalid format: junk.grf"},
      {"a VFS patch without a VFS archive to add to",
       Step::Apply,
       {"vfs.rar", PatchKind::Vfs},
       FailureReason::Vfs,
       "Fatal error : can't compact file \"unpacked.txt\" in \"" + vfsArchive + "\" from \"patcher\\unpacked.txt\" !"},
      {"a main archive under a GRF name that is no archive",
       Step::MainArchive,
       {"junk.grf", PatchKind::Grf},
       FailureReason::DamagedArchive,
       "Patch has invalid format: junk.grf"},
      {"a repack over a main archive that is no GRF archive",
       Step::Repack,
       {"3DDATA.VFS", PatchKind::Grf},
       FailureReason::Repack,
       "Cannot repack into 3DDATA.VFS: it is not a GRF archive, and replacing it would lose its contents; it was "
       "left as it was"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new stage for each case, so that nothing staged by one reaches the next. The context only
    // borrows the pointer; grf owns the stage until the end of the loop body.
    GrfStagePtr grf = beginGrfStage(settings);
    context.grf = grf.get();
    // The repack case sets this to true, so it is put back for each case.
    context.changed = false;
    // These are the names that archive items may not take. The owned.rar case depends on
    // patcher.file being among them.
    context.ownedByItems = ownedNamesForItems(settings, false, false);
    writeFile("patcher.file", "7");
    writeFile("folder/inside.txt", "x");
    writeFile("junk.rar", "<html>not a patch</html>");
    writeFile("junk.grf", "<html>not a patch either</html>");
    writeFile("3DDATA.VFS", "the game's own archive");
    makeRar("vfs.rar");
    {
      // The item carries 99 where the file on disk holds 7, so the check of patcher.file below
      // would show if the item had been written before its name was refused.
      Rar4StoreWriter w("owned.rar");
      w.addFile("patcher.file", "99");
      ASSERT_TRUE(w.finish());
      Rar4StoreWriter e("secret.rar");
      e.addFile("unpacked.txt", "ciphertext", Rar4StoreWriter::Host::Windows, true);
      ASSERT_TRUE(e.finish());
    }
    MaybeFailure failure;
    switch (c.step) {
    case Step::Apply:
      failure = applyPatch(c.entry, context).failure;
      break;
    case Step::MainArchive:
      failure = applyMainArchive(context, c.entry);
      break;
    case Step::Repack:
      // A repack comes after the main archive step, which must accept 3DDATA.VFS without a
      // failure. The changed flag is then set by hand, in place of a patch that altered the
      // archive, so that the repack has a reason to write.
      ASSERT_FALSE(applyMainArchive(context, c.entry));
      context.changed = true;
      failure = repackMainArchive(context);
      break;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, c.reason);
    EXPECT_EQ(failure->message, c.message);
    for (const auto &box : front.messageBoxes())
      EXPECT_NE(box.text, c.message) << "the failure is the run's to show";
    // Whatever failed, the stored number and the main archive must be as they were written at the
    // top of the loop.
    EXPECT_EQ(readFile("patcher.file"), "7");
    EXPECT_EQ(readFile("3DDATA.VFS"), "the game's own archive");
    EXPECT_FALSE(platform::pathExists("unpacked.txt"));
  }
}

} // namespace
