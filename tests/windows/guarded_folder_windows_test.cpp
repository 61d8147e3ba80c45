// The guarded folder's Windows half, where it differs from the POSIX one:
// names that would reach a stream or a pattern, case matched by the system,
// a file never put over a folder, deletes while another handle is open.
// Wine follows host symbolic links and reports no reparse points, so the
// refusal of a reparse point on the way cannot be shown here; the POSIX
// tests show the same rule for links (tests/platform/guarded_folder_test.cpp).
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

using namespace testing_support;
using platform::CommitMode;
using platform::GuardedFolder;
namespace fs = std::filesystem;

namespace {

class GuardedFolderWindowsTest : public TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories("game/Data");
    writeFile("game/Data/File.TXT", "old");
  }
  GuardedFolder game() const { return GuardedFolder(platform::currentFolder() + "\\game"); }
};

bool writeVia(const GuardedFolder &folder, const std::string &path, const std::string &content) {
  platform::TempFile temp = folder.createTemporary();
  return temp.valid() && temp.write(content.data(), content.size()) && temp.commit(path);
}

TEST_F(GuardedFolderWindowsTest, NamesOfStreamsPatternsAndControlCharactersAreRefused) {
  const GuardedFolder folder = game();
  ASSERT_TRUE(folder.valid());
  for (const char *path : {"patcher.file:hidden", "data\\File.TXT:$DATA", "data\\a*b", "data\\a?b", "x<y", "pipe|",
                           "tab\tname", "data:stream\\x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(writeVia(folder, path, "hostile"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(folder.createFolders(path));
    EXPECT_FALSE(folder.openForReading(path).valid());
    EXPECT_FALSE(folder.openForAppending(path).valid());
    EXPECT_FALSE(folder.deleteFile(path));
  }
  EXPECT_EQ(readFile("game/Data/File.TXT"), "old") << "no stream of the file was written";
  EXPECT_FALSE(fs::exists("game/patcher.file"));
}

TEST_F(GuardedFolderWindowsTest, NamesAreMatchedByTheSystemWhateverTheirCase) {
  const GuardedFolder folder = game();
  EXPECT_TRUE(folder.openForReading("data\\file.txt").valid());
  EXPECT_EQ(folder.resolve("DATA\\file.txt"), std::optional<std::string>("Data/File.TXT"));
  EXPECT_EQ(folder.resolve("data\\New.txt"), std::optional<std::string>("Data/New.txt")) << "a missing name as spelled";
  ASSERT_TRUE(writeVia(folder, "data\\other.bin", "x"));
  EXPECT_FALSE(folder.rename("data\\other.bin", "DATA\\FILE.txt", CommitMode::NoReplace));
  EXPECT_EQ(errno, EEXIST) << "the same name in another case is taken";
  ASSERT_TRUE(writeVia(folder, "DATA\\file.txt", "new"));
  EXPECT_EQ(readFile("game/Data/File.TXT"), "new") << "replaced under its own spelling";
  const auto names = folder.listFolder("data");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"File.TXT", "other.bin"}));
}

TEST_F(GuardedFolderWindowsTest, AFileNeverReplacesAFolder) {
  const GuardedFolder folder = game();
  fs::create_directories("game/Target/inside");
  EXPECT_FALSE(writeVia(folder, "target", "x"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(folder.rename("data\\File.TXT", "target", CommitMode::Replace));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(fs::is_directory("game/Target/inside"));
  EXPECT_EQ(readFile("game/Data/File.TXT"), "old");
}

// The game may hold a file open while a delete line removes it. Where the
// system has POSIX delete semantics the name goes at once; where it has not
// (Wine, older Windows) it goes when the last handle closes.
TEST_F(GuardedFolderWindowsTest, AFileOpenElsewhereIsDeleted) {
  const GuardedFolder folder = game();
  platform::File open = folder.openForReading("data\\file.txt");
  ASSERT_TRUE(open.valid());
  EXPECT_TRUE(folder.deleteFile("data\\file.txt"));
  char byte = 0;
  EXPECT_EQ(open.readAt(&byte, 1, 0), 1) << "the open file is still readable";
  open.close();
  EXPECT_FALSE(folder.stat("data\\file.txt").has_value());
  EXPECT_TRUE(folder.deleteTree("data"));
  EXPECT_FALSE(fs::exists("game/Data"));
}

// The system refuses to rename over a file open elsewhere, which a POSIX
// rename does; the run replaces the main archive it reads all the same.
TEST_F(GuardedFolderWindowsTest, AFileOpenElsewhereIsReplaced) {
  const GuardedFolder folder = game();
  const std::string path = platform::currentFolder() + "\\game\\Data\\File.TXT";
  const platform::File file = platform::File::openForReading(path);
  std::FILE *stream = platform::openStream(path, "rb");
  ASSERT_TRUE(file.valid() && stream);
  EXPECT_TRUE(writeVia(folder, "data\\file.txt", "committed"));
  EXPECT_EQ(readFile("game/Data/File.TXT"), "committed");
  ASSERT_TRUE(writeVia(folder, "data\\next.txt", "renamed"));
  EXPECT_TRUE(folder.rename("data\\next.txt", "data\\FILE.txt", CommitMode::Replace));
  EXPECT_EQ(readFile("game/Data/File.TXT"), "renamed");
  char bytes[3] = {};
  EXPECT_EQ(file.readAt(bytes, 3, 0), 3);
  EXPECT_EQ(std::string(bytes, 3), "old") << "the open file keeps its bytes";
  std::fclose(stream);
}

TEST_F(GuardedFolderWindowsTest, TheRunLockKeepsASecondHolderOut) {
  const GuardedFolder folder = game();
  ASSERT_TRUE(folder.createFolders("patcher"));
  platform::File first = folder.openForLocking("patcher\\run.lock");
  platform::File second = folder.openForLocking("PATCHER\\RUN.LOCK");
  ASSERT_TRUE(first.valid() && second.valid());
  ASSERT_TRUE(first.tryLock());
  EXPECT_FALSE(second.tryLock());
  first.close();
  EXPECT_TRUE(second.tryLock());
  EXPECT_FALSE(folder.openForLocking("data").valid()) << "a folder is no lock file";
}

} // namespace

// Messages that name the GetLastError number show the Win32 code of the
// failed call, while the engine itself compares errno values.
TEST_F(GuardedFolderWindowsTest, MessagesNameTheWin32CodeOfTheFailure) {
  const GuardedFolder folder = game();
  EXPECT_FALSE(folder.openForReading("Data\\missing.txt").valid());
  const int code = platform::lastSystemError();
  EXPECT_EQ(code, ENOENT);
  EXPECT_EQ(platform::systemErrorNumber(code), 2); // ERROR_FILE_NOT_FOUND
  // A code the engine sets itself has its usual Win32 number.
  const struct {
    int code;
    int win32;
  } cases[] = {{EEXIST, 183}, {ENOSPC, 112}, {EACCES, 5}, {0, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(platform::systemErrorNumber(c.code), c.win32) << c.code;
}
