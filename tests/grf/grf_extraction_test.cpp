#include "patch/grf_extraction.h"

#include "grf_builder.h"
#include "patch/local_names.h"
#include "platform/file_ops.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using namespace grf_test;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class GrfExtractionTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    platform::createFolder("patcher"); // the error log's folder
  }
  std::string errorLog() { return platform::pathExists("patcher/error.log") ? readFile("patcher/error.log") : ""; }
  // The message of the failure an extraction must end the run with, its
  // reason checked.
  std::string extractFailure(const std::string &path, FailureReason reason, const GrfExtractOptions &options = {}) {
    const GrfExtractResult result = extractGrfPatch(game(), path, options);
    if (!result.failure) {
      ADD_FAILURE() << "the extraction did not fail";
      return "";
    }
    EXPECT_EQ(result.failure->reason, reason) << result.failure->message;
    return result.failure->message;
  }
  // What is left in the temporary folder (nothing, after every extraction).
  std::vector<std::string> leftInTemp() {
    return platform::listFolder("patcher/tmp").value_or(std::vector<std::string>{});
  }
};

// Bytes that do not compress.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char &c : out)
    c = static_cast<char>(random());
  return out;
}

// A file entry whose zlib stream lacks its last CUT bytes (sizes to match).
Item truncatedItem(const std::string &name, const std::string &content, std::size_t cut) {
  Item item = fileItem(name, content);
  item.stored.resize(item.stored.size() - cut);
  item.compressed = item.aligned = static_cast<std::uint32_t>(item.stored.size());
  return item;
}

// Sets the stop request once the first entry is done.
class StopAfterFirstEntry : public testing_support::RecordingFrontEnd {
public:
  std::atomic<bool> stop{false};
  void setProgressPosition(int position) override {
    RecordingFrontEnd::setProgressPosition(position);
    if (position == 1) stop = true;
  }
};

TEST_F(GrfExtractionTest, WritesFilesAndFoldersWithStatus) {
  ArchiveOptions v103;
  v103.version = 0x103;
  writeFile("patch.gpf", buildArchive({fileItem("data\\sub\\a.txt", "alpha", 0x103), dirItem("data\\empty"),
                                       fileItem("top.txt", "new top", 0x103)},
                                      v103));
  writeFile("top.txt", "old top");
  EXPECT_FALSE(extractGrfPatch(game(), "patch.gpf").failure);
  EXPECT_EQ(readFile("data/sub/a.txt"), "alpha");
  EXPECT_TRUE(platform::isFolder("data/empty"));
  EXPECT_EQ(readFile("top.txt"), "new top") << "an existing file is replaced";
  EXPECT_EQ(front.statusTexts(),
            (std::vector<std::string>{"Status: Extracting patch.gpf...\r\nInfo:------\r\nProgress:-----",
                                      "Status: data\\sub\\a.txt...\r\nInfo: 0 of 3 extracted\r\nProgress:-----",
                                      "Status: top.txt...\r\nInfo: 2 of 3 extracted\r\nProgress:-----"}));
  EXPECT_EQ(front.progressEvents(), (std::vector<std::string>{"range 0 3", "pos 1", "pos 2", "pos 3"}));
  EXPECT_EQ(errorLog(), "");
  EXPECT_TRUE(front.messageBoxes().empty());
  EXPECT_EQ(leftInTemp(), std::vector<std::string>{});
}

// Names that would write outside the game folder are never written.
TEST_F(GrfExtractionTest, RefusesNamesThatLeaveTheGameFolder) {
  platform::createFolder("game");
  const std::vector<std::string> unsafe = {
      "..\\outside.txt", "data\\..\\..\\outside2.txt", "../outside3.txt", "\\abs.txt", "/tmp/abs.txt", "C:\\drive.txt"};
  std::vector<Item> items;
  for (const std::string &name : unsafe)
    items.push_back(fileItem(name, "evil"));
  items.push_back(fileItem("ok.txt", "fine"));
  writeFile("game/patch.grf", buildArchive(items));
  ASSERT_EQ(::chdir("game"), 0);
  platform::createFolder("patcher");
  EXPECT_FALSE(extractGrfPatch(game(), "patch.grf").failure);
  const std::string log = readFile("patcher/error.log");
  ASSERT_EQ(::chdir(".."), 0);
  EXPECT_EQ(readFile("game/ok.txt"), "fine");
  EXPECT_FALSE(platform::pathExists("outside.txt"));
  EXPECT_FALSE(platform::pathExists("outside2.txt"));
  EXPECT_FALSE(platform::pathExists("outside3.txt"));
  std::string expected;
  for (const std::string &name : unsafe)
    expected +=
        "Failed to extract " + name + " [code: 1, name leaves the game folder: Bad arguments passed to function.]\r\n";
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(front.messageBoxes().empty());
}

// An entry that cannot be put in place, under its name or the retry's, ends
// the run with the system's reason; the patch stays for the next start.
TEST_F(GrfExtractionTest, EntryThatCannotBeWrittenEndsTheRun) {
  // Folders are made only at backslashes, so this entry's folder is missing.
  writeFile("patch.grf",
            buildArchive({fileItem("a.txt", "a"), fileItem("nofolder/x\xE9.txt", "x"), fileItem("b.txt", "b")}));
  EXPECT_EQ(extractFailure("patch.grf", FailureReason::DiskWrite),
            "Failed to extract nofolder/x?.txt [code: 7, cannot replace nofolder/x?.txt: No such file or directory]");
  EXPECT_EQ(readFile("a.txt"), "a");
  EXPECT_FALSE(platform::pathExists("b.txt")) << "nothing after the failed entry";
  EXPECT_TRUE(platform::pathExists("patch.grf")) << "the patch is not damaged";
  EXPECT_EQ(leftInTemp(), std::vector<std::string>{});
}

// A patch that is no GRF archive, or holds damaged data, is deleted so that
// the next start downloads it again, and the run ends; an entry already in
// place before the damaged one is whole, the damaged one never replaces its file.
TEST_F(GrfExtractionTest, DamagedPatchIsDeletedAndEndsTheRun) {
  struct Case {
    const char *what;
    std::string patch;
    std::string box; // the box shown before the failure
    std::string log; // the error log's entry line, if any
  } cases[] = {
      {"no archive at all (an HTML page)", "<html><body>Not here, though long enough for a header</body></html>",
       "grflib failure message: grf_callback_open: Not a valid archive. (patch.grf)", ""},
      {"a stream 40 bytes short",
       buildArchive({fileItem("good.txt", "good"), truncatedItem("victim.bin", noise(100000, 1), 40)}),
       "grflib failure message: inflate: zlib data error. (victim.bin in patch.grf)",
       "Failed to extract victim.bin [code: 8, inflate: zlib data error.]\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = front.messageBoxes().size();
    platform::deleteFile("patcher/error.log");
    platform::deleteFile("good.txt");
    writeFile("victim.bin", "the game's file");
    writeFile("patch.grf", c.patch);
    EXPECT_EQ(extractFailure("patch.grf", FailureReason::DamagedArchive), "Fatal error patch.grf");
    const auto boxes = front.messageBoxes();
    ASSERT_EQ(boxes.size(), before + 1) << "the failure itself is shown by the run";
    EXPECT_EQ(boxes[before].text, c.box);
    EXPECT_FALSE(platform::pathExists("patch.grf")) << "the damaged copy is deleted";
    EXPECT_EQ(readFile("victim.bin"), "the game's file");
    EXPECT_EQ(errorLog().rfind(c.log, 0), 0u) << errorLog();
    EXPECT_EQ(leftInTemp(), std::vector<std::string>{});
  }
  // A patch that cannot be read at all is no damaged download: it stays
  // where it is (here: it is missing).
  const size_t before = front.messageBoxes().size();
  EXPECT_EQ(extractFailure("missing.grf", FailureReason::DiskRead), "Fatal error missing.grf");
  EXPECT_EQ(front.messageBoxes().at(before).text,
            "grflib failure message: fopen: No such file or directory (missing.grf)");
}

// A full disk fails the entry before the game file is touched.
TEST_F(GrfExtractionTest, FullDiskKeepsTheGameFile) {
  ASSERT_EQ(::mkdir("small", 0755), 0);
  if (::mount("tmpfs", "small", "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    ~Unmount() {
      if (::chdir("..") == 0) ::umount2("small", MNT_DETACH);
    }
  } unmount;
  ASSERT_EQ(::chdir("small"), 0);
  platform::createFolder("patcher");
  writeFile("big.bin", std::string(20000, 'o'));
  writeFile("patch.grf", buildArchive({fileItem("big.bin", std::string(300000, 'n'))}));
  const std::string message = extractFailure("patch.grf", FailureReason::DiskWrite);
  EXPECT_EQ(message.rfind("Failed to extract big.bin [code: 7, cannot write patcher\\tmp\\part-", 0), 0u) << message;
  EXPECT_NE(message.find(": No space left on device]"), std::string::npos) << message;
  EXPECT_EQ(readFile("big.bin"), std::string(20000, 'o'));
  EXPECT_TRUE(platform::pathExists("patch.grf"));
  EXPECT_EQ(leftInTemp(), std::vector<std::string>{});
}

// A stop between entries leaves every file whole: the ones done, and the
// ones not begun as they were.
TEST_F(GrfExtractionTest, StopBetweenEntries) {
  StopAfterFirstEntry stopping;
  setFrontEnd(&stopping);
  writeFile("b.txt", "old b");
  writeFile("patch.grf", buildArchive({fileItem("a.txt", "new a"), fileItem("b.txt", "new b")}));
  GrfExtractOptions options;
  options.stopRequested = &stopping.stop;
  const GrfExtractResult result = extractGrfPatch(game(), "patch.grf", options);
  EXPECT_FALSE(result.failure);
  EXPECT_EQ(result.end, GrfExtractEnd::Stopped);
  setFrontEnd(&front);
  EXPECT_EQ(readFile("a.txt"), "new a");
  EXPECT_EQ(readFile("b.txt"), "old b");
  EXPECT_TRUE(platform::pathExists("patch.grf"));
}

// An entry named like a file the run keeps refuses the whole patch before
// any entry is written.
TEST_F(GrfExtractionTest, ReservedNameRefusesThePatchBeforeAnyWrite) {
  RunOwnedNames owned;
  owned.mainArchive = "data.grf";
  const struct {
    const char *name;
    const char *reason;
  } cases[] = {{"PATCHER.FILE", "the record of the last patch applied"},
               {"patcher\\run.lock", "the workspace folder patcher"},
               {"Data.GRF", "the main archive"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("patch.grf", buildArchive({fileItem("first.txt", "first"), fileItem(c.name, "evil")}));
    GrfExtractOptions options;
    options.ownedNames = &owned;
    EXPECT_EQ(extractFailure("patch.grf", FailureReason::UnsafeName, options),
              reservedItemMessage(c.name, "patch.grf", c.reason));
    EXPECT_FALSE(platform::pathExists("first.txt"));
  }
}

TEST_F(GrfExtractionTest, CodePagePass) {
  EXPECT_EQ(passThroughCodePage("plain\\name.txt"), "plain\\name.txt");
  EXPECT_EQ(passThroughCodePage("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(passThroughCodePage("\xB8\xCA.txt"), "??.txt");
  EXPECT_EQ(passThroughCodePage(std::string(300, 'n')).size(), 255u);
}

} // namespace
