#include "platform/archive_file.h"
#include "platform/dynamic_library.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/file_ops.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "platform/win_path.h"
#include "support/test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

class PlatformTest : public TempFolderTest {};

TEST(WinPath, NativeAndJoin) {
  EXPECT_EQ(platform::nativePath("patcher\\error.log"), "patcher/error.log");
  // Only the separators change; a wildcard passes through untouched.
  EXPECT_EQ(platform::nativePath("3DDATA\\STB\\*"), "3DDATA/STB/*");
  EXPECT_EQ(platform::joinWindowsPath("patcher", "skin_pelora"), "patcher\\skin_pelora");
  // A folder that already ends in a backslash gets no second one.
  EXPECT_EQ(platform::joinWindowsPath("patcher\\", "x"), "patcher\\x");
}

TEST(WinPath, EscapesBase) {
  struct Case {
    const char *path;
    bool escapes;
  } cases[] = {
      {"a\\b.txt", false}, {"data/x", false}, {"..a\\b", false},     {"a..\\b", false}, {"", false},
      {"..", true},        {"..\\x", true},   {"a/../../x", true},   {"a\\..", true},   {"/etc/passwd", true},
      {"\\x", true},       {"C:x", true},     {"c:\\windows", true},
  };
  // Dots that are part of a longer name are harmless, while each listed path with a component of
  // exactly ".." counts as escaping. That includes "a\\..", which only comes back to the base
  // itself; "a/../../x" goes one level down and two up. A leading separator or a drive prefix,
  // even "C:x" without a separator, escapes as well.
  for (const Case &c : cases)
    EXPECT_EQ(platform::escapesBase(c.path), c.escapes) << c.path;
}

TEST_F(PlatformTest, CreateFolderTellsAlreadyExists) {
  EXPECT_EQ(platform::createFolder("patcher"), platform::CreateFolderResult::Created);
  EXPECT_EQ(platform::createFolder("patcher"), platform::CreateFolderResult::AlreadyExists);
  EXPECT_EQ(platform::lastSystemError(), EEXIST);
  // Only the last level is created; a missing parent is a failure.
  EXPECT_EQ(platform::createFolder("missing\\child"), platform::CreateFolderResult::Failed);
}

TEST_F(PlatformTest, MoveFailsWhenTheTargetExists) {
  writeFile("a", "A");
  writeFile("b", "B");
  // POSIX rename would silently replace "b", so moveFile has to refuse an existing target itself
  // and leave both files as they were.
  EXPECT_FALSE(platform::moveFile("a", "b"));
  EXPECT_EQ(platform::lastSystemError(), EEXIST);
  EXPECT_EQ(readFile("a"), "A");
  EXPECT_EQ(readFile("b"), "B");
  fs::create_directory("patcher");
  EXPECT_TRUE(platform::moveFile("a", "patcher\\moved"));
  EXPECT_EQ(readFile("patcher/moved"), "A");
  EXPECT_FALSE(fs::exists("a"));
}

TEST_F(PlatformTest, DeleteTreeRemovesEverythingButNeverFollowsLinks) {
  writeFile("outside/keep.txt", "keep");
  writeFile("tree/a/b/c.txt", "c");
  // The link's target is absolute because a relative one would be resolved from tree/a, where the
  // link lies.
  fs::create_directory_symlink(fs::absolute("outside"), "tree/a/link");
  EXPECT_TRUE(platform::deleteTree("tree"));
  EXPECT_FALSE(fs::exists("tree"));
  EXPECT_EQ(readFile("outside/keep.txt"), "keep");
  EXPECT_FALSE(platform::deleteTree("tree"));
  writeFile("single", "x");
  EXPECT_TRUE(platform::deleteTree("single"));
}

TEST_F(PlatformTest, FileQueriesAndListing) {
  writeFile("dir/g", "123");
  // value_or turns a missing size into 0, so the comparison fails.
  EXPECT_EQ(platform::fileSize("dir\\g").value_or(0), 3u);
  EXPECT_FALSE(platform::fileSize("dir").has_value());
  EXPECT_TRUE(platform::isFolder("dir"));
  EXPECT_FALSE(platform::pathExists("nothing"));
  auto names = platform::listFolder("dir");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"g"});
  // A missing folder gives no value, which keeps it distinct from an empty folder.
  EXPECT_FALSE(platform::listFolder("nothing").has_value());
}

TEST_F(PlatformTest, AtomicWriteReplacesWholeFiles) {
  writeFile("patcher.file", "12");
  EXPECT_TRUE(platform::writeFileAtomically("patcher.file", "345"));
  EXPECT_EQ(readFile("patcher.file"), "345");
  // No temporary file may stay behind after a successful replacement.
  EXPECT_FALSE(fs::exists("patcher.file.tmp"));
  EXPECT_FALSE(platform::writeFileAtomically("no-folder/x", "1"));
}

TEST_F(PlatformTest, SingleInstanceLockIsHeldAcrossProcessesUntilDeath) {
  ::setenv("XDG_RUNTIME_DIR", folder().c_str(), 1);
  // Optional, so the lock can be destroyed in the middle of the test.
  std::optional<platform::SingleInstanceLock> first;
  first.emplace();
  ASSERT_TRUE(first->acquire("GlobalMutex"));
  // Another process cannot take it while we hold it.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Exit status 0 means the lock was taken, 3 that it was refused with EEXIST, 4 another
    // failure. _exit keeps the child from running the parent's exit handlers and flushing its
    // copied buffers.
    platform::SingleInstanceLock other;
    ::_exit(other.acquire("GlobalMutex") ? 0 : (errno == EEXIST ? 3 : 4));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // A holder that dies releases it.
  first.reset();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid = ::fork();
  if (pid == 0) {
    platform::SingleInstanceLock holder;
    holder.acquire("GlobalMutex");
    ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child has made its acquire call, so the next check does not race with it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  platform::SingleInstanceLock waiting;
  EXPECT_FALSE(waiting.acquire("GlobalMutex"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // SIGKILL lets no destructor run, so the release must come from the system. The same object is
  // used again, so a refused acquire must leave it fit for another try.
  EXPECT_TRUE(waiting.acquire("GlobalMutex"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A lock file that is no regular file of this user is refused at once with a
// message naming it: never followed (a dangling link used to make its target),
// never waited on (a FIFO used to block the open for ever), never another
// user's file (that user could hold the lock).
TEST_F(PlatformTest, SingleInstanceLockRefusesWhatIsNoRegularFileOfTheUser) {
  ::setenv("XDG_RUNTIME_DIR", folder().c_str(), 1);
  const std::string lock = platform::SingleInstanceLock::lockFilePath("GlobalMutex");
  writeFile("target", "kept");
  const struct {
    const char *name;
    void (*plant)(const std::string &lock);
    std::string why;
    int error;
  } plants[] = {
      {"a folder", [](const std::string &l) { fs::create_directory(l); }, "it is a folder", EISDIR},
      {"a link to a file", [](const std::string &l) { fs::create_symlink("target", l); }, "it is a symbolic link",
       ELOOP},
      {"a dangling link", [](const std::string &l) { fs::create_symlink("made-by-the-open", l); },
       "it is a symbolic link", ELOOP},
      {"a FIFO", [](const std::string &l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }, "it is not a regular file",
       EINVAL},
      {"another user's file",
       [](const std::string &l) {
         writeFile(l, "");
         ASSERT_EQ(::chown(l.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user", EPERM},
  };
  for (const auto &plant : plants) {
    SCOPED_TRACE(plant.name);
    fs::remove_all(lock);
    plant.plant(lock);
    ::alarm(20); // a blocking open ends the test program instead of hanging it
    platform::SingleInstanceLock instance;
    EXPECT_FALSE(instance.acquire("GlobalMutex"));
    ::alarm(0);
    EXPECT_EQ(platform::lastSystemError(), plant.error);
    EXPECT_EQ(instance.failureMessage(),
              "Cannot use the lock file " + lock + ": " + plant.why + ".\nRemove it and start again.");
  }
  EXPECT_EQ(readFile("target"), "kept");
  EXPECT_FALSE(fs::exists("made-by-the-open"));
  fs::remove_all(lock);
  platform::SingleInstanceLock instance;
  EXPECT_TRUE(instance.acquire("GlobalMutex"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

namespace {

// Linux lists each mapped file in /proc/self/maps. The search text stops before the version
// suffix, so libarchive.so.13 matches too.
bool libarchiveMapped() {
  const std::string maps = testing_support::readFile("/proc/self/maps");
  return maps.find("libarchive.so") != std::string::npos;
}

} // namespace

// The RAR reader is loaded at its first use, not at start.
TEST_F(PlatformTest, FileReadsAndWritesAtOffsetsAndCutsToSize) {
  platform::File file = platform::File::create("f.bin", true);
  ASSERT_TRUE(file.valid());
  EXPECT_FALSE(platform::File::create("f.bin", true).valid()) << "an exclusive create never takes an existing file";
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(file.write("abc", 3));
  ASSERT_TRUE(file.writeAt("XY", 2, 6)); // leaves a hole of zeros
  EXPECT_EQ(file.size(), std::optional<std::uint64_t>(8));
  char buffer[16] = {};
  EXPECT_EQ(file.readAt(buffer, sizeof buffer, 1), 7) << "a read past the end is short, not a failure";
  EXPECT_EQ(std::string(buffer, 7), std::string("bc\0\0\0XY", 7));
  EXPECT_EQ(file.readAt(buffer, 4, 100), 0);
  ASSERT_TRUE(file.truncate(2));
  EXPECT_EQ(file.size(), std::optional<std::uint64_t>(2));
  EXPECT_TRUE(file.isRegular());
  ASSERT_TRUE(file.sync());
  ASSERT_TRUE(file.close());
  EXPECT_EQ(readFile("f.bin"), "ab");

  writeFile("other.bin", "x");
  const platform::File a = platform::File::openForReading("f.bin"), b = platform::File::openForReading("f.bin"),
                       other = platform::File::openForReading("other.bin");
  ASSERT_TRUE(a.identity() && b.identity() && other.identity());
  EXPECT_EQ(a.identity()->node, b.identity()->node);
  EXPECT_NE(a.identity()->node, other.identity()->node);
  EXPECT_FALSE(platform::File::openForReading("missing.bin").valid());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, FileLockIsHeldUntilItsFileCloses) {
  writeFile("run.lock", "");
  platform::File first = platform::File::openForUpdate("run.lock"), second = platform::File::openForUpdate("run.lock");
  ASSERT_TRUE(first.valid() && second.valid());
  ASSERT_TRUE(first.tryLock());
  EXPECT_FALSE(second.tryLock()) << "another open file of the same lock file is kept out";
  EXPECT_EQ(errno, EWOULDBLOCK);
  first.close();
  EXPECT_TRUE(second.tryLock());
}

// Views start on the system's alignment below the offset asked for; the bytes
// must be the file's at that offset whatever its remainder.
TEST_F(PlatformTest, MappingShowsTheFilesBytesAtAnyOffset) {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7 + i / 251);
  writeFile("big.bin", bytes);
  const platform::File file = platform::File::openForReading("big.bin");
  ASSERT_TRUE(file.valid());
  for (const std::uint64_t offset : {0ull, 1ull, 4095ull, 4097ull, 65535ull, 65537ull, 299990ull}) {
    SCOPED_TRACE(offset);
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(5000, bytes.size() - offset));
    const platform::FileMapping view = platform::FileMapping::map(file, offset, length);
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.size(), length);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(view.data()), length), bytes.substr(offset, length));
  }
}

// libarchive reading a platform::File at offsets, in blocks that end anywhere,
// gives what it gives reading the archive from memory: the same names and
// the same bytes.
TEST(ArchiveFile, ReadsAnArchiveAsFromMemory) {
  const auto listing = [](archive *a) {
    std::vector<std::string> items;
    archive_entry *entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      std::string item = platform::archiveEntryName(entry).value_or("?") + "=";
      char buffer[4096];
      la_ssize_t n;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
        item.append(buffer, static_cast<std::size_t>(n));
      items.push_back(item);
    }
    archive_read_free(a);
    return items;
  };
  const platform::ArchiveNameScope utf8;
  for (const char *name : {"rar5-store.rar", "rar4-unicode-names.rar", "rar4-compressed-folders.rar"}) {
    SCOPED_TRACE(name);
    const std::string path = fixturePath(std::string("rar/") + name);
    const std::string bytes = readFile(path);
    archive *inMemory = archive_read_new();
    archive_read_support_format_rar(inMemory);
    archive_read_support_format_rar5(inMemory);
    ASSERT_EQ(archive_read_open_memory(inMemory, bytes.data(), bytes.size()), ARCHIVE_OK);
    const std::vector<std::string> expected = listing(inMemory);
    const platform::File file = platform::File::openForReading(path);
    archive *byFile = archive_read_new();
    archive_read_support_format_rar(byFile);
    archive_read_support_format_rar5(byFile);
    ASSERT_EQ(platform::archiveReadOpenFile(byFile, file, 1000), ARCHIVE_OK);
    EXPECT_EQ(listing(byFile), expected);
    EXPECT_FALSE(expected.empty());
  }
}

// The RAR reader is loaded at its first use, not at start.
TEST(ArchiveLibrary, LoadedAtTheFirstCall) {
  // Holds only while nothing earlier in this process has used libarchive.
  EXPECT_FALSE(libarchiveMapped());
  archive *a = archive_read_new();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(libarchiveMapped());
  EXPECT_EQ(archive_read_support_format_rar(a), ARCHIVE_OK);
  EXPECT_EQ(archive_read_free(a), ARCHIVE_OK);
}

// A library that cannot be loaded ends the program as the system's loader
// would at start: exit status 127 and the library named.
TEST(ArchiveLibrary, AMissingLibraryEndsTheProgramWithItsName) {
  // EXPECT_EXIT runs the call in a child process and matches its standard error against a regular
  // expression, hence the escaped parentheses.
  EXPECT_EXIT(platform::loadRequiredLibrary("libpelora-missing.so.13", "the RAR reader"),
              ::testing::ExitedWithCode(127),
              "cannot load libpelora-missing.so.13 \\(the RAR reader\\): libpelora-missing.so.13: cannot open shared "
              "object file");
  // A valid handle, so that only the symbol lookup can fail below.
  void *self = platform::loadRequiredLibrary("libc.so.6", "the C library");
  EXPECT_EXIT(platform::requiredSymbol(self, "libc.so.6", "pelora_missing_function"), ::testing::ExitedWithCode(127),
              "cannot load pelora_missing_function \\(libc.so.6\\): ");
}
