// RAR extraction through libarchive: real archives from the RAR tool and
// generated store archives for the cases no real archive shows.
#include "patch/rar_extract.h"

#include "platform/file_ops.h"
#include "platform/win_path.h"
#include "rar4_store_writer.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <clocale>
#include <deque>
#include <filesystem>
#include <strings.h>
#include <sys/resource.h>
#include <zlib.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::fixturePath;
using testing_support::readFile;
using testing_support::writeFile;

// An extraction's result against an end: equal when it did not fail and
// ended so; printed with the failure's message.
inline bool operator==(const RarExtractResult &result, RarExtractEnd end) {
  return !result.failure && result.end == end;
}
inline void PrintTo(const RarExtractResult &result, std::ostream *out) {
  if (result.failure)
    *out << "failure \"" << result.failure->message << "\"";
  else
    *out << (result.end == RarExtractEnd::Done ? "Done" : "Stopped");
}

namespace {

// Every item below ROOT, sorted: "d name", "f name size", "l name -> target".
std::vector<std::string> listTree(const std::string &root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink())
      out.push_back("l " + name + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      out.push_back("d " + name);
    else
      out.push_back("f " + name + " " + std::to_string(it->file_size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A RAR 5 archive of stored files; an item with a link target is a hard link
// to that earlier item (a redirection record), with no data of its own.
struct Rar5Item {
  std::string name, data, hardLinkTo;
};
std::string rar5Archive(const std::vector<Rar5Item> &items) {
  const auto vint = [](std::uint64_t n) {
    std::string out;
    do {
      const unsigned char b = n & 0x7F;
      n >>= 7;
      out += static_cast<char>(n ? b | 0x80 : b);
    } while (n);
    return out;
  };
  const auto u32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
      out[i] = static_cast<char>(v >> (8 * i));
    return out;
  };
  const auto crc = [](const std::string &bytes) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
  };
  const auto header = [&](const std::string &body) {
    const std::string sized = vint(body.size()) + body;
    return u32(crc(sized)) + sized;
  };
  std::string out = std::string("Rar!\x1a\x07\x01\x00", 8) + header(vint(1) + vint(0) + vint(0));
  for (const Rar5Item &item : items) {
    std::string extra;
    if (!item.hardLinkTo.empty()) {
      const std::string record = vint(5) + vint(4) + vint(0) + vint(item.hardLinkTo.size()) + item.hardLinkTo;
      extra = vint(record.size()) + record;
    }
    std::string body = vint(2) + vint(0x2 | (extra.empty() ? 0 : 0x1));
    if (!extra.empty()) body += vint(extra.size());
    body += vint(item.data.size()) + vint(0x4) + vint(item.data.size()) + vint(0100644) + u32(crc(item.data));
    body += vint(0) + vint(1) + vint(item.name.size()) + item.name + extra;
    out += header(body) + item.data;
  }
  return out + header(vint(5) + vint(0) + vint(0));
}

class RarExtractTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    platform::createFolder("game");
    ::chdir("game");
    platform::createFolder("patcher");
  }
  void TearDown() override {
    ::chdir("..");
    TempFolderTest::TearDown();
  }
  RarExtractResult extract(const std::string &patch) {
    RarExtractRequest request;
    request.patchPath = patch;
    request.password = password;
    request.stopRequested = &stop;
    return extractRarPatch(game(), request);
  }
  // The message of the failure extracting PATCH must end with, its reason checked.
  std::string extractFailure(const std::string &patch, FailureReason reason) {
    const RarExtractResult result = extract(patch);
    if (!result.failure) {
      ADD_FAILURE() << "no failure";
      return "";
    }
    EXPECT_EQ(result.failure->reason, reason) << result.failure->message;
    return result.failure->message;
  }
  std::vector<std::string> boxTexts() const { return boxTextsOf(front); }
  // The texts of the boxes FRONT_END showed, in order.
  static std::vector<std::string> boxTextsOf(const testing_support::RecordingFrontEnd &frontEnd) {
    std::vector<std::string> out;
    for (const auto &box : frontEnd.messageBoxes())
      out.push_back(box.text);
    return out;
  }
  // The game folder without the workspace.
  std::vector<std::string> gameTree() {
    auto tree = listTree(".");
    tree.erase(std::remove_if(tree.begin(), tree.end(),
                              [](const std::string &s) { return s.find(" patcher") == 1 || s == "d patcher"; }),
               tree.end());
    return tree;
  }
  std::string password;
  std::atomic<bool> stop{false};
};

TEST_F(RarExtractTest, RealArchivesUnpackIntoTheGameFolderWithTheirFolders) {
  // Link items are refused (logged), never made.
  struct Case {
    const char *fixture;
    std::vector<std::string> tree;
    std::vector<std::string> refused;
  } cases[] = {
      {"rar4-store-folders.rar",
       {"d testdir", "d testemptydir", "f test.txt 16", "f testdir/test.txt 16", "f testshortcut.lnk 441"},
       {}},
      {"rar4-compressed-folders.rar",
       {"d testdir", "d testemptydir", "f LibarchiveAddingTest.html 20111", "f testdir/LibarchiveAddingTest.html 20111",
        "f testdir/test.txt 20"},
       {"Refused to unpack testlink from patch.rar: links are not unpacked"}},
      {"rar5-store.rar", {"f cebula.txt 814", "f make_uue.tcl 405", "f test.bin 1200"}, {}},
      // Unicode names decode even when the process runs in the C locale.
      {"rar4-unicode-names.rar",
       {"d 表だよ", "d 表だよ/新しいフォルダ", "f abcdefghijklmnopqrsテスト.txt 16",
        "f 表だよ/新しいフォルダ/新規テキスト ドキュメント.txt 0",
        "f 表だよ/漢字長いファイル名long-filename-in-漢字.txt 5"},
       {"Refused to unpack 表だよ/ファイル from patch.rar: links are not unpacked"}},
  };
  const std::string previousLocale = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::vector<std::string> names = platform::listFolder(".").value_or(std::vector<std::string>{});
    for (const std::string &name : names)
      if (name != "patcher") platform::deleteTree(name);
    fs::copy_file(fixturePath(std::string("rar/") + c.fixture), "patch.rar");
    testing_support::RecordingFrontEnd local;
    setFrontEnd(&local);
    EXPECT_EQ(extract("patch.rar"), RarExtractEnd::Done);
    setFrontEnd(&front);
    EXPECT_EQ(gameTree(), c.tree); // the patch is gone, no temporary file is left
    const std::vector<std::string> texts = boxTextsOf(local);
    EXPECT_EQ(texts, c.refused);
  }
  std::setlocale(LC_ALL, previousLocale.c_str());
  EXPECT_EQ(readFile("abcdefghijklmnopqrsテスト.txt").size(), 16u);
}

TEST_F(RarExtractTest, ItemReplacesAnExistingFile) {
  writeFile("testdir/test.txt", "old contents, longer than the new ones");
  fs::copy_file(fixturePath("rar/rar4-store-folders.rar"), "patch.rar");
  EXPECT_EQ(extract("patch.rar"), RarExtractEnd::Done);
  EXPECT_EQ(readFile("testdir/test.txt"), "test text file\r\n");
}

TEST_F(RarExtractTest, ArchivesThatCannotBeReadAreFatalAndNeverApplied) {
  struct Case {
    const char *name;
    std::string content; // empty: no patch file at all
    std::string message;
    bool copyDeleted;
    FailureReason reason;
  } cases[] = {
      {"damaged item", readFile(fixturePath("rar/rar4-truncated.rar")), "Header data broken: p.rar", true,
       FailureReason::DamagedArchive},
      // libarchive would unpack it without a word: the CRC walk catches it first.
      {"stored item that does not match its CRC", readFile(fixturePath("rar/rar4-store-bitflip.rar")),
       "Header data broken: p.rar", true, FailureReason::DamagedArchive},
      {"not a RAR archive", "this is a text page, not an archive\n", "p.rar is not a valid RAR archive", true,
       FailureReason::DamagedArchive},
      {"missing file", "", "Cannot open p.rar", false, FailureReason::DiskRead},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RecordingFrontEnd local;
    setFrontEnd(&local);
    writeFile("test", "the game file before");
    platform::deleteFile("p.rar");
    if (!c.content.empty()) writeFile("p.rar", c.content);
    EXPECT_EQ(extractFailure("p.rar", c.reason), "Fatal error p.rar");
    const std::vector<std::string> texts = boxTextsOf(local);
    EXPECT_THAT(texts, ElementsAre(c.message)) << "the failure itself is the run's to show";
    EXPECT_EQ(platform::pathExists("p.rar"), !c.copyDeleted && !c.content.empty());
    // The half-read item never reached the game file, and no temporary is left.
    EXPECT_EQ(readFile("test"), "the game file before");
    EXPECT_EQ(gameTree(), (std::vector<std::string>{"f test 20"}));
    setFrontEnd(&front);
  }
}

// The stored items' CRC is checked beside the extraction; until it has
// ended, unpacked items wait in the workspace. A damaged stored item anywhere
// in the patch therefore leaves the game folder as it was, even when the items
// before it are unpacked long before the check reaches it, and with so few
// descriptors left that a held item could not keep one.
TEST_F(RarExtractTest, StoredItemThatDoesNotMatchItsCrcLeavesTheGameFolderAsItWas) {
  struct Case {
    const char *what;
    int damaged;    // the item with one flipped bit; -1: none
    rlim_t fdLimit; // the descriptor limit during the extraction; 0: as it is
  } const cases[] = {
      {"the first of 48 items", 0, 0},
      {"the last of 48 items", 47, 0},
      {"the last of 48 items, few descriptors", 47, 160},
      {"none, few descriptors", -1, 160},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::RecordingFrontEnd local;
    setFrontEnd(&local);
    std::vector<std::string> good;
    {
      Rar4StoreWriter w("p.rar");
      for (int i = 0; i < 48; ++i) {
        std::string data(256 * 1024, static_cast<char>('a' + i % 26));
        data.replace(1000, 11, "marker-" + std::to_string(10000 + i).substr(1));
        w.addFile("set" + std::to_string(i % 3) + "\\item" + std::to_string(i) + ".bin", data);
        good.push_back("f set" + std::to_string(i % 3) + "/item" + std::to_string(i) + ".bin 262144");
        if (i == 20) w.addFile("..\\climb.txt", "x"); // refused, in archive order
      }
      ASSERT_TRUE(w.finish());
    }
    if (c.damaged >= 0) {
      std::string bytes = readFile("p.rar");
      bytes[bytes.find("marker-" + std::to_string(10000 + c.damaged).substr(1))] ^= 1;
      writeFile("p.rar", bytes);
    }
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (c.fdLimit) {
      struct rlimit few = before;
      few.rlim_cur = c.fdLimit;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    }
    const RarExtractResult result = extract("p.rar");
    const std::string fatal = result.failure ? result.failure->message : "";
    ::setrlimit(RLIMIT_NOFILE, &before);
    setFrontEnd(&front);
    const std::vector<std::string> texts = boxTextsOf(local);
    if (c.damaged >= 0) {
      EXPECT_EQ(fatal, "Fatal error p.rar");
      EXPECT_THAT(texts, ElementsAre("Header data broken: p.rar"));
      EXPECT_EQ(gameTree(), std::vector<std::string>{});
      EXPECT_FALSE(platform::pathExists("p.rar")); // damaged: the next start downloads it again
    } else {
      EXPECT_EQ(fatal, "");
      EXPECT_THAT(texts, ElementsAre("Refused to unpack ../climb.txt from p.rar: it would be written outside its "
                                     "folder"));
      good.insert(good.end(), {"d set0", "d set1", "d set2"});
      std::sort(good.begin(), good.end());
      EXPECT_EQ(gameTree(), good);
      EXPECT_EQ(readFile("set2/item47.bin").substr(1000, 11), "marker-0047");
    }
    EXPECT_TRUE(!platform::pathExists("patcher/tmp") || fs::is_empty("patcher/tmp"));
    platform::deleteTree("set0");
    platform::deleteTree("set1");
    platform::deleteTree("set2");
  }
}

// A hard link item is unpacked as a copy of the item it names, which is put
// in place first even while the items wait for the CRC check; a link to a
// name outside, or to a file that is no earlier item of the patch, is refused.
TEST_F(RarExtractTest, HardLinkItemIsACopyOfTheItemBeforeIt) {
  fs::create_directories("../outside");
  writeFile("../outside/victim.txt", "victim");
  writeFile("mine.txt", "mine\n");
  struct Case {
    const char *what;
    std::vector<Rar5Item> items;
    std::vector<std::string> tree;
    std::vector<std::string> boxes;
  } const cases[] = {
      // The large item after the link keeps the CRC check busy while the
      // link is unpacked.
      {"a link to an earlier item",
       {{"a/one.txt", "hello one\n", ""},
        {"b/two.txt", "", "a/one.txt"},
        {"c/big.bin", std::string(16 << 20, 'c'), ""}},
       {"d a", "d b", "d c", "f a/one.txt 10", "f b/two.txt 10", "f c/big.bin 16777216", "f mine.txt 5"},
       {}},
      {"a link out of the game folder",
       {{"a/one.txt", "hello one\n", ""}, {"b/two.txt", "", "../../outside/victim.txt"}},
       {"d a", "f a/one.txt 10", "f mine.txt 5"},
       {"Refused to unpack b/two.txt from p.rar: it would be written outside its folder"}},
      // A file of the game folder that is no item of the patch (here the
      // player's own) is never copied.
      {"a link to a game file the patch does not hold",
       {{"a/one.txt", "hello one\n", ""}, {"b/two.txt", "", "mine.txt"}},
       {"d a", "f a/one.txt 10", "f mine.txt 5"},
       {"Refused to unpack b/two.txt from p.rar: the item it copies is not in this patch"}},
      {"a link to a later item",
       {{"b/two.txt", "", "a/one.txt"}, {"a/one.txt", "hello one\n", ""}},
       {"d a", "f a/one.txt 10", "f mine.txt 5"},
       {"Refused to unpack b/two.txt from p.rar: the item it copies is not in this patch"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::RecordingFrontEnd local;
    setFrontEnd(&local);
    writeFile("p.rar", rar5Archive(c.items));
    EXPECT_EQ(extract("p.rar"), RarExtractEnd::Done);
    setFrontEnd(&front);
    const std::vector<std::string> texts = boxTextsOf(local);
    EXPECT_EQ(texts, c.boxes);
    EXPECT_EQ(gameTree(), c.tree);
    if (platform::pathExists("b/two.txt")) {
      EXPECT_EQ(readFile("b/two.txt"), "hello one\n");
      EXPECT_EQ(fs::hard_link_count("b/two.txt"), 1u); // a copy, not a second name
    }
    EXPECT_EQ(readFile("../outside/victim.txt"), "victim");
    for (const char *folder : {"a", "b", "c"})
      if (platform::pathExists(folder)) platform::deleteTree(folder);
  }
}

TEST_F(RarExtractTest, ItemsThatWouldLandOutsideAreNeverWritten) {
  fs::create_directories("../outside");
  fs::create_directory_symlink(fs::absolute("../outside"), "escape");
  {
    Rar4StoreWriter w("p.rar");
    w.addFile("..\\climb.txt", "x");
    w.addFile("/abs.txt", "x", Rar4StoreWriter::Host::Unix);
    w.addFile("escape\\through-link.txt", "x");
    w.addFolder("escape\\made-through-link");
    w.addFile("good\\kept.txt", "good");
    ASSERT_TRUE(w.finish());
  }
  EXPECT_EQ(extract("p.rar"), RarExtractEnd::Done);
  EXPECT_TRUE(fs::is_empty("../outside"));
  EXPECT_FALSE(platform::pathExists("/abs.txt") && readFile("/abs.txt") == "x");
  EXPECT_EQ(gameTree(), (std::vector<std::string>{"d good", "f good/kept.txt 4",
                                                  "l escape -> " + fs::absolute("../outside").string()}));
  const std::string outside = ": it would be written outside its folder";
  EXPECT_THAT(boxTexts(), ElementsAre("Refused to unpack ../climb.txt from p.rar" + outside,
                                      "Refused to unpack /abs.txt from p.rar" + outside,
                                      "Refused to unpack escape/through-link.txt from p.rar" + outside,
                                      "Refused to unpack escape/made-through-link from p.rar" + outside));
}

// Link items are never made, wherever they point: a chain of links that each
// look harmless as text (a -> . then a/b -> ..) would otherwise steer later
// items, the GRF extraction and the next run's downloads out of the folder.
TEST_F(RarExtractTest, LinkItemsAreRefusedAndNeverMade) {
  struct Link {
    const char *name, *target;
  };
  struct Case {
    const char *what;
    std::vector<Link> links;
    const char *fileAfter; // written after the links, as spelled
  } cases[] = {
      {"a -> . then a/b -> ..", {{"a", "."}, {"a\\b", ".."}}, "b\\x.txt"},
      {"b -> . then c -> b/x/../..", {{"b", "."}, {"c", "b/x/../.."}}, "c\\x.txt"},
      {"deeper chain", {{"b", "."}, {"d", "b/b/b/b/x/../../../../.."}}, "d\\x.txt"},
      {"pointing out", {{"out", "../outside"}}, "out\\x.txt"},
      {"absolute", {{"abs", "/etc"}}, "abs\\x.txt"},
      {"inside", {{"good\\inside-link", "kept.txt"}}, "good\\kept.txt"},
  };
  fs::create_directories("../outside");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::RecordingFrontEnd local;
    setFrontEnd(&local);
    {
      Rar4StoreWriter w("p.rar");
      for (const Link &l : c.links)
        w.addSymlink(l.name, l.target);
      w.addFile(c.fileAfter, "after");
      ASSERT_TRUE(w.finish());
    }
    EXPECT_EQ(extract("p.rar"), RarExtractEnd::Done);
    setFrontEnd(&front);
    std::vector<std::string> expected;
    for (const Link &l : c.links) {
      std::string name = l.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      expected.push_back("Refused to unpack " + name + " from p.rar: links are not unpacked");
    }
    const std::vector<std::string> texts = boxTextsOf(local);
    EXPECT_EQ(texts, expected);
    // The later item is an ordinary file in an ordinary folder of the game.
    std::string after = c.fileAfter;
    std::replace(after.begin(), after.end(), '\\', '/');
    const std::string folder = after.substr(0, after.find('/'));
    EXPECT_EQ(gameTree(), (std::vector<std::string>{"d " + folder, "f " + after + " 5"}));
    EXPECT_TRUE(fs::is_empty("../outside"));
    platform::deleteTree(folder);
  }
}

TEST_F(RarExtractTest, EncryptedItemCannotBeUnpacked) {
  {
    Rar4StoreWriter w("p.rar");
    w.addFile("secret.txt", "ciphertext", Rar4StoreWriter::Host::Windows, true);
    ASSERT_TRUE(w.finish());
  }
  password = "pass";
  EXPECT_EQ(extractFailure("p.rar", FailureReason::EncryptedItem), "Fatal error p.rar");
  EXPECT_THAT(boxTexts(), ElementsAre("Unknown Error: p.rar"));
  EXPECT_FALSE(platform::pathExists("secret.txt"));
  EXPECT_THAT(readFile("patcher/error.log"), ::testing::HasSubstr("encrypted"));
}

TEST_F(RarExtractTest, ItemBlockedByAFolderIsFatal) {
  platform::createFolder("test.txt");
  fs::copy_file(fixturePath("rar/rar4-store-folders.rar"), "patch.rar");
  EXPECT_EQ(extractFailure("patch.rar", FailureReason::DiskWrite), "Fatal error patch.rar");
  EXPECT_THAT(boxTexts(), ElementsAre("Unknown Error: patch.rar"));
  EXPECT_TRUE(platform::pathExists("patch.rar")); // not damaged: kept
}

TEST_F(RarExtractTest, StopKeepsThePatchAndWritesNothing) {
  fs::copy_file(fixturePath("rar/rar5-store.rar"), "patch.rar");
  stop = true;
  EXPECT_EQ(extract("patch.rar"), RarExtractEnd::Stopped);
  EXPECT_EQ(gameTree(), (std::vector<std::string>{"f patch.rar 2586"}));
}

// In VFS and workspace mode the items are handed on only once the CRC check
// has found the patch good: a damaged stored item anywhere hands on nothing
// and leaves no unpacked copy; a good patch hands on every item in order.
TEST_F(RarExtractTest, VfsAndWorkspaceItemsAreHandedOnOnlyFromAGoodPatch) {
  struct Case {
    const char *what;
    RarMode mode;
    bool damaged;
  } const cases[] = {
      {"VFS, the last of 300 items damaged", RarMode::Vfs, true},
      {"workspace, the last of 300 items damaged", RarMode::Workspace, true},
      {"VFS, good", RarMode::Vfs, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::RecordingFrontEnd local;
    setFrontEnd(&local);
    std::vector<std::string> expected;
    {
      Rar4StoreWriter w("p.rar");
      for (int i = 0; i < 300; ++i) {
        std::string data(64 * 1024, 'v');
        data.replace(100, 11, "marker-" + std::to_string(10000 + i).substr(1));
        const std::string name = "set" + std::to_string(i / 100) + "\\item" + std::to_string(i) + ".bin";
        w.addFile(name, data);
        expected.push_back(name);
      }
      ASSERT_TRUE(w.finish());
    }
    if (c.damaged) {
      std::string bytes = readFile("p.rar");
      bytes[bytes.find("marker-0299")] ^= 1;
      writeFile("p.rar", bytes);
    }
    std::vector<std::string> handed;
    RarExtractRequest request;
    request.patchPath = "p.rar";
    request.mode = c.mode;
    request.vfsArchiveName = "3DDATA.VFS";
    request.addToVfs = [&](const RarItem &item) {
      handed.push_back(item.name);
      return platform::pathExists(platform::nativePath(item.diskPath));
    };
    request.onUnpacked = [&](const RarItem &item) { handed.push_back(item.name); };
    const RarExtractResult result = extractRarPatch(game(), request);
    const std::string fatal = result.failure ? result.failure->message : "";
    setFrontEnd(&front);
    std::vector<std::string> files;
    for (const std::string &entry : listTree("patcher"))
      if (entry[0] == 'f' && entry.rfind("f error.log", 0) != 0) files.push_back(entry);
    if (c.damaged) {
      EXPECT_EQ(fatal, "Fatal error p.rar");
      EXPECT_EQ(handed, std::vector<std::string>{});
      EXPECT_EQ(files, std::vector<std::string>{}); // no copy is left below "patcher"
    } else {
      EXPECT_EQ(fatal, "");
      EXPECT_EQ(handed, expected);
      EXPECT_EQ(files, std::vector<std::string>{});
      EXPECT_FALSE(platform::pathExists("patcher/set0")); // emptied folders go
    }
    platform::deleteTree("patcher");
    platform::createFolder("patcher");
  }
}

// While VFS items wait for the CRC check, an item at the place of a waiting
// copy (the same name, in any case), above it or below it, ends the wait first:
// each item is handed on with its own bytes, as in archive order. Found by
// fuzzing: two items of one name handed on the second one's bytes twice.
TEST_F(RarExtractTest, VfsItemsAtTheSamePlaceAreHandedOnInArchiveOrder) {
  {
    Rar4StoreWriter w("p.rar");
    w.addFile("dup.txt", "first");
    w.addFile("DUP.TXT", "second");
    w.addFile("X", "file x");
    w.addFile("x\\Y", "below x");
    w.addFile("a\\b.txt", "in a");
    w.addFile("A", "a file where a folder was");
    w.addFile("big.bin", std::string(16 << 20, 'b')); // keeps the check busy meanwhile
    ASSERT_TRUE(w.finish());
  }
  std::vector<std::string> handed;
  RarExtractRequest request;
  request.patchPath = "p.rar";
  request.mode = RarMode::Vfs;
  request.vfsArchiveName = "3DDATA.VFS";
  request.addToVfs = [&](const RarItem &item) {
    const std::string bytes = readFile(platform::nativePath(item.diskPath));
    handed.push_back(item.name + " " + (bytes.size() > 100 ? std::to_string(bytes.size()) : bytes));
    return true;
  };
  EXPECT_EQ(extractRarPatch(game(), request), RarExtractEnd::Done);
  EXPECT_THAT(handed, ElementsAre("dup.txt first", "DUP.TXT second", "X file x", "x\\Y below x", "a\\b.txt in a",
                                  "A a file where a folder was", "big.bin 16777216"));
}

TEST_F(RarExtractTest, VfsModeHandsEveryFileToTheHookAndCleansUp) {
  {
    Rar4StoreWriter w("p.rar");
    w.addFile("3DDATA\\STB\\LIST.STB", "list");
    w.addFile("TOP.TXT", "top");
    w.addFolder("3DDATA\\STB");
    w.addFolder("3DDATA");
    ASSERT_TRUE(w.finish());
  }
  std::vector<std::string> added;
  RarExtractRequest request;
  request.patchPath = "p.rar";
  request.mode = RarMode::Vfs;
  request.vfsArchiveName = "3DDATA.VFS";
  request.addToVfs = [&](const RarItem &item) {
    added.push_back(item.name + " <- " + item.diskPath + " " + readFile(platform::nativePath(item.diskPath)));
    return true;
  };
  EXPECT_EQ(extractRarPatch(game(), request), RarExtractEnd::Done);
  EXPECT_THAT(added, ElementsAre("3DDATA\\STB\\LIST.STB <- patcher\\3DDATA\\STB\\LIST.STB list",
                                 "TOP.TXT <- patcher\\TOP.TXT top"));
  // The emptied folder goes; its parent and the workspace stay (the folder
  // entries that follow make STB again).
  EXPECT_TRUE(platform::isFolder("patcher/3DDATA"));
  EXPECT_FALSE(platform::pathExists("patcher/3DDATA/STB/LIST.STB"));
  EXPECT_FALSE(platform::pathExists("p.rar"));

  {
    Rar4StoreWriter w("q.rar");
    w.addFile("A.STB", "a");
    ASSERT_TRUE(w.finish());
  }
  request.patchPath = "q.rar";
  request.addToVfs = [](const RarItem &) { return false; };
  const RarExtractResult refused = extractRarPatch(game(), request);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->reason, FailureReason::Vfs);
  EXPECT_EQ(refused.failure->message,
            "Fatal error : can't compact file \"A.STB\" in \"3DDATA.VFS\" from \"patcher\\A.STB\" !");
  EXPECT_TRUE(platform::pathExists("patcher/A.STB"));
}

// Additions started and answered later, as through the VFS helper: a hook
// that reads each copy only when its answer is taken, as a helper busy with
// earlier ones would, up to four in flight. ANSWER_AT: the addition (counted
// from 1) whose answer is a failure; 0 for none.
struct LateVfsHook {
  struct Started {
    RarItem item;
  };
  std::deque<Started> started;
  std::vector<std::string> added; // "name bytes", as the library read them
  int startedCount = 0;
  int failAt = 0;

  void attach(RarExtractRequest &request) {
    request.addToVfs = nullptr;
    request.startVfsAdd = [this](const RarItem &item) {
      started.push_back({item});
      ++startedCount;
    };
    request.vfsAddAnswer = [this] {
      const RarItem item = started.front().item;
      started.pop_front();
      const int number = static_cast<int>(added.size()) + 1;
      const std::string bytes = readFile(platform::nativePath(item.diskPath));
      added.push_back(item.name + " " + (bytes.size() > 100 ? std::to_string(bytes.size()) : bytes));
      return number != failAt;
    };
    request.vfsAddsInFlight = 4;
  }
};

// An item at the place of a copy whose addition is in flight, above or
// below it, waits for that answer: every addition reads its own bytes, with
// the check still running (items handed on after it) or ended (a large item
// first, so the later ones are handed on at once).
TEST_F(RarExtractTest, VfsItemsAtThePlaceOfACopyInFlightWaitForItsAnswer) {
  for (const bool padFirst : {false, true}) {
    SCOPED_TRACE(padFirst ? "check ended" : "check running");
    fs::remove_all("patcher");
    fs::create_directories("patcher");
    {
      Rar4StoreWriter w("p.rar");
      if (padFirst) w.addFile("pad.bin", std::string(16 << 20, 'p'));
      w.addFile("A\\X.BIN", "one");
      w.addFile("B.BIN", "b");
      w.addFile("a\\x.bin", "two");
      w.addFile("C", "file c");
      w.addFile("c\\D", "below c");
      w.addFile("E\\F", "in e");
      w.addFile("e", "a file where a folder was");
      ASSERT_TRUE(w.finish());
    }
    RarExtractRequest request;
    request.patchPath = "p.rar";
    request.mode = RarMode::Vfs;
    request.vfsArchiveName = "3DDATA.VFS";
    LateVfsHook hook;
    hook.attach(request);
    EXPECT_EQ(extractRarPatch(game(), request), RarExtractEnd::Done);
    std::vector<std::string> expected = {"A\\X.BIN one",
                                         "B.BIN b",
                                         "a\\x.bin two",
                                         "C file c",
                                         "c\\D below c",
                                         "E\\F in e",
                                         "e a file where a folder was"};
    if (padFirst) expected.insert(expected.begin(), "pad.bin 16777216");
    EXPECT_EQ(hook.added, expected);
    EXPECT_TRUE(hook.started.empty()) << "every answer is taken before the patch ends";
    // The copies and their emptied folders are gone.
    EXPECT_THAT(listTree("patcher"), ::testing::IsSubsetOf({std::string("d tmp")}));
  }
}

// A failed answer while later additions are in flight is the fatal "can't
// compact file" for that item: the later answers are taken first, their
// copies go, the failed one's copy and the patch stay.
TEST_F(RarExtractTest, AFailedVfsAnswerWithLaterAdditionsInFlightIsFatal) {
  {
    Rar4StoreWriter w("p.rar");
    w.addFile("pad.bin", std::string(16 << 20, 'p'));
    for (int i = 0; i < 8; ++i)
      w.addFile("D\\F" + std::to_string(i) + ".BIN", "item " + std::to_string(i));
    ASSERT_TRUE(w.finish());
  }
  RarExtractRequest request;
  request.patchPath = "p.rar";
  request.mode = RarMode::Vfs;
  request.vfsArchiveName = "3DDATA.VFS";
  LateVfsHook hook;
  hook.attach(request);
  hook.failAt = 4;
  const RarExtractResult refused = extractRarPatch(game(), request);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->reason, FailureReason::Vfs);
  EXPECT_EQ(refused.failure->message,
            "Fatal error : can't compact file \"D\\F2.BIN\" in \"3DDATA.VFS\" from \"patcher\\D\\F2.BIN\" !");
  EXPECT_GT(hook.startedCount, 4) << "later additions were in flight";
  EXPECT_TRUE(hook.started.empty()) << "their answers were taken";
  EXPECT_TRUE(platform::pathExists("patcher/D/F2.BIN"));
  for (int i = 3; i < hook.startedCount - 1; ++i)
    EXPECT_FALSE(platform::pathExists("patcher/D/F" + std::to_string(i) + ".BIN")) << i;
  EXPECT_TRUE(platform::pathExists("p.rar")) << "the patch is kept";
}

// VFS mode hands every file on from the place it is on disk, with its own
// bytes, whether the CRC check is still running when the item is unpacked
// (a large item last) or has ended (a large item first, so later items are
// handed on at once): a hard link to an item already handed on is a copy of
// that item, and one folder spelled in two cases is handed on in the spelling
// the disk has. Both used to end fatally and keep the patch, so every later
// start failed the same way.
TEST_F(RarExtractTest, VfsItemsAreHandedOnFromTheirPlaceOnDiskWithTheirOwnBytes) {
  const Rar5Item pad{"pad.bin", std::string(16 << 20, 'p'), ""};
  struct Case {
    const char *what;
    std::vector<Rar5Item> items;
    std::vector<std::string> handed; // "name bytes"
  } const cases[] = {
      {"a hard link to an item handed on",
       {{"a/one.txt", "hello one", ""}, {"b/two.txt", "", "a/one.txt"}},
       {"a\\one.txt hello one", "b\\two.txt hello one"}},
      {"a hard link to a hard link handed on",
       {{"a/one.txt", "hello one", ""}, {"b/two.txt", "", "a/one.txt"}, {"c/three.txt", "", "B/TWO.TXT"}},
       {"a\\one.txt hello one", "b\\two.txt hello one", "c\\three.txt hello one"}},
      {"a hard link to a file replaced before it",
       {{"a/one.txt", "first", ""}, {"A/ONE.TXT", "second", ""}, {"b/two.txt", "", "a/one.txt"}},
       {"a\\one.txt first", "A\\ONE.TXT second", "b\\two.txt second"}},
      {"one folder spelled in two cases",
       {{"Data/a.txt", "a", ""}, {"data/b.txt", "b", ""}, {"Data/c.txt", "c", ""}},
       {"Data\\a.txt a", "data\\b.txt b", "Data\\c.txt c"}},
  };
  for (const Case &c : cases) {
    for (const bool padFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (padFirst ? ", check ended" : ", check running"));
      std::vector<Rar5Item> items = c.items;
      items.insert(padFirst ? items.begin() : items.end(), pad);
      writeFile("p.rar", rar5Archive(items));
      std::vector<std::string> handed, misplaced;
      RarExtractRequest request;
      request.patchPath = "p.rar";
      request.mode = RarMode::Vfs;
      request.vfsArchiveName = "3DDATA.VFS";
      request.addToVfs = [&](const RarItem &item) {
        if (item.name == "pad.bin") return true;
        // The library opens the path as given: it must be spelled as on disk.
        handed.push_back(item.name + " " + readFile(platform::nativePath(item.diskPath)));
        if (strcasecmp(item.diskPath.c_str(), ("patcher\\" + item.name).c_str()) != 0)
          misplaced.push_back(item.diskPath);
        return platform::pathExists(platform::nativePath(item.diskPath));
      };
      EXPECT_EQ(extractRarPatch(game(), request), RarExtractEnd::Done);
      EXPECT_EQ(handed, c.handed);
      EXPECT_EQ(misplaced, std::vector<std::string>{});
      EXPECT_FALSE(platform::pathExists("p.rar"));
      std::vector<std::string> left;
      for (const std::string &entry : listTree("patcher"))
        if (entry.rfind("f error.log", 0) != 0 && entry != "d tmp") left.push_back(entry);
      EXPECT_EQ(left, std::vector<std::string>{}); // every copy and emptied folder went
      platform::deleteTree("patcher");
      platform::createFolder("patcher");
    }
  }
}

} // namespace
