// The stand-in library's format: additions, replacement, removal, reopening,
// damaged indexes, the rewrite of the index, space given back, and writes
// interrupted by a killed process (through the store's test hooks).
#include "support/test_support.h"
#include "vfs/standin/standin_store.h"
#include "vfs/vfs_controler.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

using testing_support::binPath;
using testing_support::readFile;
using testing_support::writeFile;
using vfs_standin::Store;
namespace fs = std::filesystem;

// The fixture starts a test with a new index, data.idx, that names one archive, 3DDATA.VFS, and
// lists no files. The helpers work on those two names, so a test that needs other archives creates
// its own index beside them.
class VfsStandinTest : public testing_support::TempFolderTest {
protected:
  // The base class goes first, since the index is created by a relative name. A fatal failure here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    TempFolderTest::SetUp();
    ASSERT_TRUE(Store::create("data.idx", {"3DDATA.VFS"}, nullptr));
  }
  // Gives null when the index is refused, so tests use the result as a yes or no. In a bare EXPECT
  // the returned store is destroyed at the end of the statement, which also gives up the writer's
  // lock.
  std::unique_ptr<Store> open(bool writable = true) { return Store::open("data.idx", writable, nullptr); }
  // NAME -> content of every file, read back from a fresh open.
  std::map<std::string, std::string> contents() {
    std::map<std::string, std::string> out;
    const auto store = open(false);
    EXPECT_TRUE(store);
    // ASSERT macros need a void function, so a failed open is recorded by EXPECT and an empty map
    // is returned, which then fails the caller's comparison too.
    if (!store) return out;
    for (const auto &f : store->list()) {
      std::string data;
      EXPECT_TRUE(store->read(f.name, data, nullptr)) << f.name;
      EXPECT_EQ(data.size(), f.size);
      out[f.name] = data;
    }
    return out;
  }
  // Leaves in.bin behind with the last content given, which later steps in some tests use again.
  // The ASSERT ends this helper on failure, not the test that called it.
  void add(Store &store, const std::string &name, const std::string &content) {
    writeFile("in.bin", content);
    ASSERT_EQ(store.add("3DDATA.VFS", "in.bin", name), vfs_standin::kOk) << name;
  }
};

TEST_F(VfsStandinTest, AddReplaceRemoveAndReopen) {
  {
    // The inner scope destroys the writer before contents() opens the index afresh, so the final
    // check sees what was stored and not what this object remembers.
    auto store = open();
    ASSERT_TRUE(store);
    add(*store, "3DDATA\\STB\\LIST.STB", "old list");
    add(*store, "3DDATA\\AI\\X.AIP", std::string(100000, 'x')); // larger than one copy chunk
    add(*store, "3DDATA\\STB\\LIST.STB", "new list");
    add(*store, "empty", "");
    EXPECT_TRUE(store->remove("3DDATA\\AI\\X.AIP"));
    EXPECT_FALSE(store->remove("3DDATA\\AI\\X.AIP"));
    EXPECT_FALSE(store->remove("3ddata\\stb\\list.stb")) << "names are compared exactly";
    // Four additions, less one that reused a name and one removed, leave LIST.STB and the empty
    // file.
    EXPECT_EQ(store->list().size(), 2u) << "a replaced name is held once";
  }
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"3DDATA\\STB\\LIST.STB", "new list"}, {"empty", ""}}));
}

TEST_F(VfsStandinTest, AdditionFaultsChangeNothing) {
  auto store = open();
  add(*store, "kept", "kept");
  // A case has one thing wrong and the rest usable: in.bin exists because add() above wrote it, so
  // the expected code can come from the named fault alone.
  struct Case {
    std::string archive, disk, name;
    vfs_standin::ErrorCode code;
  } cases[] = {
      {"OTHER.VFS", "in.bin", "x", vfs_standin::kUnknownArchive},
      {"3DDATA.VFS", "missing.bin", "x", vfs_standin::kCannotReadFile},
      {"3DDATA.VFS", "in.bin", "", vfs_standin::kBadName},
  };
  for (const Case &c : cases)
    EXPECT_EQ(store->add(c.archive, c.disk, c.name), c.code) << c.name;
  // A second, read-only store beside the open writer: the arguments are good, so the refusal comes
  // from the mode.
  EXPECT_EQ(open(false)->add("3DDATA.VFS", "in.bin", "x"), vfs_standin::kReadOnly);
  // in.bin still holds "kept" from the first add(), which is why "lower" reads back with that
  // content below.
  EXPECT_EQ(store->add("3ddata.vfs", "in.bin", "lower"), vfs_standin::kOk) << "archive names ignore case";
  store.reset();
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"kept", "kept"}, {"lower", "kept"}}));
}

TEST_F(VfsStandinTest, OpenRefusesMissingOrDamagedFiles) {
  {
    auto store = open();
    add(*store, "a", "first");
    add(*store, "b", "second");
  }
  const std::string good = readFile("data.idx");
  const std::string archive = readFile("3DDATA.VFS");
  // Offset 20 is past the 8 bytes of magic and the first record's 8 bytes of length and CRC, so
  // the flipped bit lies in that record's payload. The records of a and b follow it, so it can't
  // pass for a torn last record.
  struct Case {
    const char *what;
    std::string index;
    std::string archive;
  } cases[] = {
      {"wrong magic", "X" + good.substr(1), archive},
      {"a changed byte inside an earlier record", good.substr(0, 20) + char(good[20] ^ 1) + good.substr(21), archive},
      {"only the magic", good.substr(0, 8), archive},
      {"empty", "", archive},
  };
  for (const Case &c : cases) {
    // Both files are written again for every case, so nothing carries over from the one before.
    writeFile("data.idx", c.index);
    writeFile("3DDATA.VFS", c.archive);
    EXPECT_FALSE(open()) << c.what;
  }
  // (A record naming bytes past the archive's end is what a power cut
  // leaves: RecordWhoseBytesNeverReachedTheDiskIsLeftOut.)
  writeFile("data.idx", good);
  // The good index is back in place, so the absent archive is the one reason left to refuse.
  fs::remove("3DDATA.VFS");
  EXPECT_FALSE(open()) << "missing archive";
  EXPECT_FALSE(fs::exists("3DDATA.VFS")) << "opening creates nothing";
  fs::remove("data.idx");
  EXPECT_FALSE(open()) << "missing index";
  EXPECT_FALSE(fs::exists("data.idx"));

  // The library answers 0 for each of them.
  VFS_Controler controller({PELORA_BIN_DIR});
  EXPECT_FALSE(controller.open("data.idx", "r+"));
  EXPECT_FALSE(controller.isOpen());
}

TEST_F(VfsStandinTest, TornLastRecordIsIgnoredAndCutOff) {
  {
    auto store = open();
    add(*store, "a", "first");
    add(*store, "b", "second");
  }
  const std::string good = readFile("data.idx");
  // The cuts come off the end of b's record, the last one. It no longer reads as whole, while a's
  // record before it is untouched.
  for (std::size_t cut : {1u, 7u, 12u}) {
    writeFile("data.idx", good.substr(0, good.size() - cut));
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "first"}})) << cut;
  }
  // A zero length is accepted here because nothing but zeros follows. The same length in front of
  // further records is refused as damage, as the test of damage before the last record shows.
  writeFile("data.idx", good + std::string(64, '\0')); // zeros a system crash may leave
  EXPECT_EQ(contents().size(), 2u);
  writeFile("data.idx", good.substr(0, good.size() - 3));
  {
    // The writer has to drop what remains of b's record before it appends. Otherwise c's record
    // would follow a fragment, and the index would be damaged before its last record.
    auto store = open();
    add(*store, "c", "third");
  }
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "first"}, {"c", "third"}}));
}

// A power cut can keep an addition's index record and lose its bytes: the
// file is left out (the rest of the index still serves), and once removed by
// a writable open, bytes appended later at its place never bring it back.
TEST_F(VfsStandinTest, RecordWhoseBytesNeverReachedTheDiskIsLeftOut) {
  {
    auto store = open();
    add(*store, "a", "first");
    add(*store, "b", "second, lost");
  }
  // The archive keeps 5 bytes, exactly a's content. b's record still names the 12 bytes after
  // them.
  fs::resize_file("3DDATA.VFS", std::string("first").size()); // b's bytes never reached the disk
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "first"}}));
  {
    // c's 23 bytes start at offset 5 and cover b's old 12. Had b's record stayed in the index, its
    // range would lie inside the archive again and b would reappear with c's bytes.
    auto store = open();
    ASSERT_TRUE(store);
    add(*store, "c", "third, at b's old place");
  }
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "first"}, {"c", "third, at b's old place"}}));
}

TEST_F(VfsStandinTest, ReplacementsRewriteTheIndexNowAndThen) {
  auto store = open();
  add(*store, "other", "other");
  std::size_t mostRecords = 0;
  for (int i = 0; i < 3000; ++i) {
    add(*store, "same", "version " + std::to_string(i));
    // Taken after every addition because a rewrite makes the count drop; a single look at the end
    // could miss the peak.
    mostRecords = std::max(mostRecords, store->journalRecords());
  }
  // Two names are live throughout the loop, yet without rewrites the journal would pass 3000
  // records.
  EXPECT_LT(mostRecords, 1100u);
  EXPECT_LT(fs::file_size("data.idx"), 1100u * 64);
  EXPECT_FALSE(fs::exists("data.idx.tmp"));
  // An addition after the rewrites must land in the index now in place, not in a file that a
  // rewrite replaced.
  add(*store, "after", "after");
  store.reset();
  EXPECT_EQ(contents(),
            (std::map<std::string, std::string>{{"after", "after"}, {"other", "other"}, {"same", "version 2999"}}));
}

TEST_F(VfsStandinTest, IndexNamesSeveralArchives) {
  ASSERT_TRUE(Store::create("two.idx", {"A.VFS", "B.VFS"}, nullptr));
  {
    auto store = Store::open("two.idx", true, nullptr);
    ASSERT_TRUE(store);
    writeFile("in.bin", "0123456789");
    EXPECT_EQ(store->add("A.VFS", "in.bin", "in a"), vfs_standin::kOk);
    EXPECT_EQ(store->add("B.VFS", "in.bin", "in b"), vfs_standin::kOk);
    // Finds B.VFS despite the case and replaces "in b", so the index still lists two files.
    EXPECT_EQ(store->add("b.vfs", "in.bin", "in b"), vfs_standin::kOk);
  }
  EXPECT_EQ(fs::file_size("A.VFS"), 10u);
  // Both 10-byte copies of "in b" are still there: the replaced one is dead space that has not
  // been reclaimed at this point.
  EXPECT_EQ(fs::file_size("B.VFS"), 20u);
  const auto store = Store::open("two.idx", false, nullptr);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->archives(), (std::vector<std::string>{"A.VFS", "B.VFS"}));
  std::string data;
  EXPECT_TRUE(store->read("in b", data, nullptr));
  EXPECT_EQ(data, "0123456789");
  EXPECT_EQ(store->list().size(), 2u);
  // Creating refuses what exists and names that are not plain file names.
  for (const std::vector<std::string> &archives : std::vector<std::vector<std::string>>{
           {"A.VFS"}, {"C.VFS", "A.VFS"}, {"C.VFS", "c.vfs"}, {"..\\up.vfs"}, {"sub/x.vfs"}, {}}) {
    EXPECT_FALSE(Store::create("three.idx", archives, nullptr)) << archives.size();
    EXPECT_FALSE(fs::exists("three.idx"));
  }
  // C.VFS is a usable name in both lists that begin with it. They fail on their second name, A.VFS
  // which exists or c.vfs which is the same archive, so this shows that nothing was created for
  // the first.
  EXPECT_FALSE(fs::exists("C.VFS")) << "a failed create leaves no archive behind";
}

TEST_F(VfsStandinTest, OneWriterAtATime) {
  auto writer = open();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(open()) << "a second writer would append over the first one's records";
  EXPECT_TRUE(open(false));
  VFS_Controler controller({PELORA_BIN_DIR});
  EXPECT_FALSE(controller.open("data.idx", "r+"));
  EXPECT_TRUE(controller.open("data.idx", "r"));
  // Destroying the store releases the lock. The writer opened by the next line is a temporary and
  // is gone again before the test takes another.
  writer.reset();
  EXPECT_TRUE(open());
  // The rewritten index is locked as well.
  writer = open();
  add(*writer, "keep", "keep");
  for (int i = 0; i < 1200; ++i)
    add(*writer, "same", "x");
  // With no rewrite there would be more than 1200 records by now, so a lower count proves that one
  // took place while this writer held the index.
  EXPECT_LT(writer->journalRecords(), 1000u) << "the index was rewritten";
  // A rewrite puts a new file in place of data.idx, so a lock held on the old file alone would let
  // a second writer in.
  EXPECT_FALSE(open());
}

// Runs WORK on the index in a child process with the store's pause hook at
// STAGE, waits until it has paused and kills it.
void killAt(const std::string &stage, const std::function<void(Store &)> &work) {
  const std::string marker = fs::absolute("paused").string();
  // A marker left by an earlier call would look like a pause at once, and the child would be
  // killed before it reached the stage.
  fs::remove(marker);
  const std::string hook = stage + ":" + marker;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("PELORA_VFS_STANDIN_PAUSE", hook.c_str(), 1);
    // The child opens its own store, so the caller must not hold a writer at this point: the lock
    // would refuse this one and WORK would not run.
    auto store = Store::open("data.idx", true, nullptr);
    if (store) work(*store);
    ::_exit(3);
  }
  bool paused = false;
  // Waits up to 2000 times 5 ms, about 10 seconds, and then gives up, so a stage that is not
  // reached fails the test and doesn't hang it.
  for (int i = 0; i < 2000 && !paused; ++i) {
    paused = fs::exists(marker);
    if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked after the kill and the wait, so a failure leaves no child behind. A child that ran
  // WORK to its end leaves through _exit(3), which is not a death by signal.
  ASSERT_TRUE(paused) << "the write never reached " << stage;
  ASSERT_TRUE(WIFSIGNALED(status));
}

void addAndKill(const std::string &stage, const std::string &file, const std::string &name) {
  killAt(stage, [&](Store &store) { store.add("3DDATA.VFS", file, name); });
}

TEST_F(VfsStandinTest, KilledAdditionLeavesTheOldState) {
  {
    auto store = open();
    add(*store, "LIST.STB", "old list");
  }
  writeFile("big.bin", std::string(200000, 'n')); // several chunks: killed inside the data
  for (const std::string stage : {"data", "index"}) {
    // One name replaces a file and the other is new: the first must keep its old content and the
    // second must not appear.
    for (const std::string name : {"LIST.STB", "NEW.STB"}) {
      addAndKill(stage, "big.bin", name);
      EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"LIST.STB", "old list"}})) << stage << " " << name;
    }
  }
  // The next addition works, and everything reads back; what the killed
  // additions left past every file is cut off.
  EXPECT_EQ(testing_support::runCommand({binPath("pelora-vfs"), "add", "data.idx", "3DDATA.VFS", "big.bin", "NEW.STB"})
                .status,
            0);
  EXPECT_EQ(contents(),
            (std::map<std::string, std::string>{{"LIST.STB", "old list"}, {"NEW.STB", std::string(200000, 'n')}}));
  // "old list" takes 8 bytes and the new file 200000. Nothing remains of the four killed
  // additions.
  EXPECT_EQ(fs::file_size("3DDATA.VFS"), 8u + 200000u);
}

TEST_F(VfsStandinTest, DamageBeforeTheLastRecordRefusesTheIndexAndCutsNothing) {
  {
    auto store = open();
    for (int i = 0; i < 20; ++i)
      add(*store, "FILE" + std::to_string(i), "content " + std::to_string(i));
  }
  const std::string good = readFile("data.idx"), archive = readFile("3DDATA.VFS");
  // Record offsets: the magic, then length, CRC and payload each.
  std::vector<std::size_t> starts;
  // Two length bytes are enough here because these records are far shorter than 65536 bytes. The 8
  // covers the length and the CRC.
  for (std::size_t pos = 8; pos < good.size();) {
    starts.push_back(pos);
    pos += 8 + static_cast<unsigned char>(good[pos]) + 256u * static_cast<unsigned char>(good[pos + 1]);
  }
  ASSERT_EQ(starts.size(), 21u);
  // RECORD counts from 0, so 5 is the sixth record. The length is stored low byte first, and the
  // CRC is left as it was.
  auto withLength = [&](std::size_t record, std::uint32_t len) {
    std::string s = good;
    for (int i = 0; i < 4; ++i)
      s[starts[record] + i] = static_cast<char>(len >> (8 * i));
    return s;
  };
  auto flipped = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  // Several cases make record 6 look like the torn end of the index. Cutting there, as is right
  // for a real torn end, would lose the 15 records after it. An offset of 12 into a record is the
  // fifth byte of its payload.
  struct Case {
    const char *what;
    std::string index;
    const char *message;
  } cases[] = {
      {"record 6 longer than the rest of the index", withLength(5, 4000), "record 6): a record cut short before"},
      {"record 6 longer than the index itself", withLength(5, 0xFFFFFF), "record 6): impossible record length"},
      {"record 6 reaching exactly to the end", withLength(5, static_cast<std::uint32_t>(good.size() - starts[5] - 8)),
       "record 6): a record cut short before"},
      {"record 6 of no length", withLength(5, 0), "record 6): impossible record length"},
      {"a changed byte in record 6", flipped(starts[5] + 12), "record 6): checksum mismatch"},
      {"a changed byte in record 20 of 21", flipped(starts[19] + 12), "record 20): checksum mismatch"},
      {"a changed byte in record 2's length", flipped(starts[1]), "record 2)"},
  };
  for (const Case &c : cases) {
    writeFile("data.idx", c.index);
    std::string error;
    EXPECT_FALSE(Store::open("data.idx", true, &error)) << c.what;
    EXPECT_NE(error.find("data.idx is damaged at byte"), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(Store::open("data.idx", false, nullptr)) << c.what;
    const auto tool = testing_support::runCommand({binPath("pelora-vfs"), "list", "data.idx"});
    EXPECT_EQ(tool.status, 1) << c.what;
    writeFile("in.bin", "more");
    EXPECT_NE(
        testing_support::runCommand({binPath("pelora-vfs"), "add", "data.idx", "3DDATA.VFS", "in.bin", "MORE"}).status,
        0)
        << c.what;
    VFS_Controler controller({PELORA_BIN_DIR});
    EXPECT_FALSE(controller.open("data.idx", "r+")) << c.what;
    // Three writers have tried by now: the store, the tool and the controller. Comparing whole
    // files shows that none of them cut or appended a byte.
    EXPECT_EQ(readFile("data.idx"), c.index) << c.what << ": nothing is cut";
    EXPECT_EQ(readFile("3DDATA.VFS"), archive) << c.what;
  }
}

// One index record: length, CRC-32, payload.
std::string framed(const std::string &payload) {
  // Lets a test write an index by hand with correct lengths and checksums, for archive lists that
  // Store::create refuses.
  std::string out;
  const auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(payload.size()));
  put(static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef *>(payload.data()), payload.size())));
  return out + payload;
}

TEST_F(VfsStandinTest, ArchivesThatShareAFileAreRefused) {
  // Such an index would let one archive's writes cut another's bytes.
  const std::string magic = "PLVFSIX1";
  struct Case {
    const char *what;
    std::vector<std::string> archives;
  } cases[] = {
      {"the same archive twice", {"3DDATA.VFS", "3DDATA.VFS"}},
      {"the same archive in another case", {"3DDATA.VFS", "3ddata.vfs"}},
      {"another archive's reclaim file", {"3DDATA.VFS", "3DDATA.VFS.reclaim"}},
      {"the index itself", {"3DDATA.VFS", "data.idx"}},
      {"the index's temporary file", {"3DDATA.VFS", "data.idx.tmp"}},
  };
  for (const Case &c : cases) {
    std::string index = magic;
    for (const std::string &a : c.archives) {
      index += framed("V" + a);
      // Gives every listed name a file, so the refusal can't be put down to a missing archive.
      if (!fs::exists(a)) writeFile(a, "bytes");
    }
    writeFile("data.idx", index);
    EXPECT_FALSE(open()) << c.what;
    EXPECT_FALSE(open(false)) << c.what;
    EXPECT_EQ(readFile("data.idx"), index) << c.what;
    fs::remove("data.idx");
    EXPECT_FALSE(Store::create("data.idx", c.archives, nullptr)) << c.what;
    for (const std::string &a : c.archives)
      fs::remove(a);
  }
}

TEST_F(VfsStandinTest, ArchiveGivesSpaceBack) {
  const std::string mib(1 << 20, 'm');
  {
    auto store = open();
    add(*store, "small", "small");
    // The versions differ in length and end in their own number, so a stale or shifted copy would
    // show. The last is 1 MiB less 49 bytes, followed by "49".
    for (int i = 0; i < 50; ++i)
      add(*store, "BIG", mib.substr(0, mib.size() - i) + std::to_string(i));
    // The limit is 3145728 bytes, checked with the writer still open; keeping all 50 versions
    // would take nearly 50 MiB.
    EXPECT_LE(fs::file_size("3DDATA.VFS"), 3u << 20) << "50 replacements of 1 MiB";
    EXPECT_FALSE(fs::exists("3DDATA.VFS" + std::string(".reclaim")));
    for (int i = 0; i < 3; ++i)
      add(*store, "OTHER" + std::to_string(i), mib);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(store->remove("OTHER" + std::to_string(i)));
    // BIG and the three others made about 4 MiB of live data, so the archive must have shrunk
    // after the removals to meet this limit.
    EXPECT_LE(fs::file_size("3DDATA.VFS"), 3u << 20) << "removals";
  }
  EXPECT_EQ(contents(),
            (std::map<std::string, std::string>{{"BIG", mib.substr(0, mib.size() - 49) + "49"}, {"small", "small"}}));
  // Killed additions leave bytes past every file; the next writer cuts them.
  writeFile("big.bin", std::string(4 << 20, 'k'));
  for (int i = 0; i < 3; ++i)
    addAndKill("data", "big.bin", "KILLED");
  // Opening a writer and closing it again is enough to cut the leftovers; no addition is needed.
  EXPECT_TRUE(open());
  EXPECT_LE(fs::file_size("3DDATA.VFS"), 3u << 20);
  EXPECT_EQ(contents().size(), 2u);
}

TEST_F(VfsStandinTest, KilledReclaimLeavesEveryFile) {
  const std::string v1(1500000, '1'), v2(1500000, '2'), v3(1500000, '3');
  for (const std::string stage : {"reclaim-data", "reclaim-committed", "reclaim-renamed"}) {
    // Store::create refuses files that exist, so what SetUp or the previous stage left must go
    // first. Removing a name that isn't there is no error.
    for (const char *name : {"data.idx", "3DDATA.VFS", "3DDATA.VFS.reclaim"})
      fs::remove(name);
    ASSERT_TRUE(Store::create("data.idx", {"3DDATA.VFS"}, nullptr));
    {
      auto store = open();
      add(*store, "LIST.STB", "old list");
      add(*store, "X", v1);
    }
    writeFile("v2.bin", v2);
    writeFile("v3.bin", v3);
    // The second replacement leaves more dead bytes than live ones.
    killAt(stage, [](Store &store) {
      // After this addition 1500000 bytes are dead against 1500008 live, just short of a reclaim.
      // The next makes 3000000 dead, so the pause falls in the reclaim after v3 was added.
      store.add("3DDATA.VFS", "v2.bin", "X");
      store.add("3DDATA.VFS", "v3.bin", "X");
    });
    const std::map<std::string, std::string> expected{{"LIST.STB", "old list"}, {"X", v3}};
    // v3 is expected at all three stages, and through a read-only open, so a reader must cope with
    // a half-done reclaim before any writer has tidied up.
    EXPECT_EQ(contents(), expected) << stage << ", read as the killed process left it";
    EXPECT_TRUE(open()) << stage;
    EXPECT_FALSE(fs::exists("3DDATA.VFS.reclaim")) << stage;
    EXPECT_EQ(fs::file_size("3DDATA.VFS"), 8u + v3.size()) << stage;
    EXPECT_EQ(contents(), expected) << stage;
    // The index must not go on naming the temporary file, which has just been shown to be gone.
    EXPECT_EQ(readFile("data.idx").find("3DDATA.VFS.reclaim"), std::string::npos) << stage;
  }
}

} // namespace
