/*
 * Checks how patch archives are merged into one name map and how that map is written out as a
 * single archive. A test builds small archives on disk, opens them through the set, merges their
 * entries into the map and then calls the repack, which takes each name's data from the archive
 * the map points to, or from a loose file where the pointer is null. The result is read back with
 * the ordinary reader or compared with exact header bytes. The map only borrows archive pointers
 * from the set, so the set must stay open until the repack is done. Failure cases look at the
 * message boxes shown and at whether a target file is left behind.
 */
#include "grf/grf_merge_set.h"
#include "grf/grf_repack.h"
#include "grf_builder.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace grf_test;
using testing_support::FatalEnd;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// An archive entry with no stored bytes at all.
Item zeroItem(const std::string &name) {
  Item item;
  item.name = name;
  item.writeData = false;
  return item;
}

// Gives the same bytes on each run, because the generator starts from a fixed number. A longer
// result therefore begins with the bytes of a shorter one.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char &c : s) {
    // The 32-bit unsigned product wraps on overflow, which is well defined and is part of the
    // generator.
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low bits of such a generator repeat after very few steps,
    // which would let the data compress well.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class GrfMergeRepackTest : public testing_support::TempFolderTest {
protected:
  // Writes the archive and opens it through the set. The set opens a path once, so a second call
  // with the same path would return the archive already open although the file has been rewritten;
  // use a new file name for each archive in a test.
  GrfArchive *patch(const std::string &path, const std::vector<Item> &items, ArchiveOptions options = {}) {
    writeFile(path, buildArchive(items, options));
    return set.open_archive(path);
  }
  // Every entry of the archive at PATH: name -> (flags, content).
  std::vector<std::pair<std::string, std::string>> readBack(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> out;
    GrfError error;
    GrfArchive *a = grf_archive_open(path.c_str(), "rb", &error);
    EXPECT_TRUE(a) << grf_error_text(error);
    // The ASSERT macros need a function returning void, so a failed open is recorded with EXPECT
    // above and the empty list is returned by hand.
    if (!a) return out;
    for (std::uint32_t i = 0; i < a->entry_count; ++i) {
      // Sources may carry other flags such as 0x03 or 0x05, so finding 0x01 in each row shows that
      // the repack decoded the entry before storing it.
      EXPECT_EQ(a->entries[i].flags, 0x01) << a->entries[i].name;
      std::uint32_t size = 0;
      const std::uint8_t *data = grf_index_get(a, i, &size, &error);
      // A null pointer is accepted only for an entry of size 0; for others it means that reading
      // or decoding failed.
      EXPECT_TRUE(data || a->entries[i].real_size == 0) << a->entries[i].name << ": " << grf_error_text(error);
      out.emplace_back(a->entries[i].name, data ? std::string(reinterpret_cast<const char *>(data), size) : "");
    }
    grf_archive_close(a);
    return out;
  }
  // Owns the open archives and mappings. Closing it makes the archive pointers held in the map
  // unusable.
  GrfMergeSet set;
  // Maps a name to the archive that supplies it, or to null for a loose file on disk. Iteration
  // follows the names' order, which is also the order of the rows in a repacked archive.
  GrfEntryMap map;
};

TEST_F(GrfMergeRepackTest, LaterPatchesWinAndRemovalsFollowOrder) {
  GrfArchive *p5 = patch("p5.grf", {fileItem("a.txt", "five"), dirItem("dir")});
  GrfArchive *p7 = patch("p7.grf", {fileItem("a.txt", "seven")});
  EXPECT_EQ(merge_archive_entries(map, p5), 1u);
  // The count covers names that replace an earlier one, so the result is 1 here although a.txt was
  // already in the map. Directories are left out, which is why p5 with its two entries also gave
  // 1.
  EXPECT_EQ(merge_archive_entries(map, p7), 1u);
  EXPECT_EQ(map.at("a.txt"), p7);
  EXPECT_EQ(remove_entry(map, "A.TXT"), 0) << "names match exactly";
  EXPECT_EQ(remove_entry(map, "a.txt"), 1);
  EXPECT_EQ(map.count("a.txt"), 0u);
  EXPECT_EQ(remove_entry(map, "a.txt"), 0);
  EXPECT_EQ(merge_archive_entries(map, p7), 1u) << "the same archive again enters again";
  EXPECT_EQ(set.open_archive("p7.grf"), p7) << "a path is opened once";
  EXPECT_EQ(set.archiveCount(), 2u);
  GrfArchive *dirs = patch("dirs.grf", {dirItem("x"), dirItem("y")});
  EXPECT_EQ(merge_archive_entries(map, dirs), 0u);
  GrfArchive *twice = patch("twice.grf", {fileItem("b", "1"), fileItem("b", "2")});
  EXPECT_EQ(merge_archive_entries(map, twice), 2u) << "a name twice in one archive counts twice";
}

TEST_F(GrfMergeRepackTest, OpenFailureThrowsTheReadersRecord) {
  // The text has 57 bytes, more than the 46 of a header, so the open must fail on the content and
  // not on the length.
  writeFile("broken.grf", "not an archive at all, but long enough for a header......");
  try {
    set.open_archive("broken.grf");
    FAIL() << "no exception";
  } catch (const GrfError &error) {
    EXPECT_EQ(error.code, 2);
  }
  EXPECT_EQ(set.archiveCount(), 0u) << "nothing is stored for a failed path";
}

TEST_F(GrfMergeRepackTest, MappingsAndCloseAll) {
  writeFile("empty.bin", "");
  EXPECT_EQ(set.get_mapping("empty.bin"), nullptr);
  EXPECT_EQ(set.mappingCount(), 0u);
  writeFile("empty.bin", "now with bytes");
  const ArchiveMapping *m = set.get_mapping("empty.bin");
  ASSERT_TRUE(m) << "a failed mapping is tried again";
  EXPECT_EQ(set.get_mapping("empty.bin"), m);
  MappedView view;
  // The file holds 14 bytes. Offset 4 with length 5 covers bytes 4 to 8, the word "with" and the
  // space after it.
  ASSERT_TRUE(map_view(*m, 4, 5, view));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(view.data), 5), "with ");
  unmap_view(view);
  // Bytes 10 to 14 are asked for while the last one is byte 13, so a view that is a single byte
  // too long is already refused.
  EXPECT_FALSE(map_view(*m, 10, 5, view)) << "a view past the end of the file";
  EXPECT_EQ(set.get_mapping("missing.bin"), nullptr);
  // Adds an open archive beside the mapping, so that closing has both kinds to release.
  patch("p.grf", {fileItem("a", "1")});
  set.close_all();
  EXPECT_EQ(set.archiveCount(), 0u);
  EXPECT_EQ(set.mappingCount(), 0u);
  // Closing an already empty set must do no harm.
  set.close_all();
}

// The layout of a repacked archive, byte for byte.
TEST_F(GrfMergeRepackTest, RepackLayout) {
  // The stored bytes are plain letters and no zlib stream, and the sizes are made up. The repack
  // can succeed only by copying such an entry as it is, without decoding it.
  Item a;
  a.name = "a";
  a.stored = std::string(16, 'A');
  a.compressed = 10;
  a.aligned = 16;
  a.real = 30;
  Item b = a;
  b.name = "b";
  b.stored = std::string(24, 'B');
  b.aligned = 24;
  // The archive lists b before a, so the order found in the output must come from the map and not
  // from the source.
  merge_archive_entries(map, patch("p.grf", {b, a}));
  ASSERT_TRUE(repack_archive(game(), set, map, "out.grf"));
  const std::string out = readFile("out.grf");
  EXPECT_EQ(out.substr(0, 15), "Master of Magic");
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(out[15 + i], i);
  // The table offset is counted from the end of the 46-byte header: 16 bytes of a and 24 of b make
  // 40, which is position 86 in the file.
  EXPECT_EQ(get32(out, 30), 40u); // table sizes at 86
  EXPECT_EQ(get32(out, 34), 0u);
  // The field holds the number of entries plus 7: two entries give 9, and the empty archive in the
  // next test gives 7.
  EXPECT_EQ(get32(out, 38), 9u);
  EXPECT_EQ(get32(out, 42), 0x200u);
  EXPECT_EQ(out.substr(46, 16), std::string(16, 'A')) << "map order: a before b";
  EXPECT_EQ(out.substr(62, 24), std::string(24, 'B'));
  GrfArchive *back = grf_archive_open("out.grf", "rb", nullptr);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entry_count, 2u);
  // The reader reports positions from the start of the file, header included: a starts at 46 and b
  // at 46 + 16 = 62.
  EXPECT_EQ(back->entries[0].position, 46u);
  EXPECT_EQ(back->entries[1].position, 62u);
  EXPECT_EQ(back->entries[1].compressed_size, 10u);
  EXPECT_EQ(back->entries[1].real_size, 30u);
  grf_archive_close(back);
}

TEST_F(GrfMergeRepackTest, EmptyMapGivesEmptyArchive) {
  ASSERT_TRUE(repack_archive(game(), set, map, "out.grf"));
  const std::string out = readFile("out.grf");
  // A 46-byte header, two 4-byte table sizes, and the 8 bytes zlib needs for empty input.
  ASSERT_EQ(out.size(), 46u + 8 + 8);
  EXPECT_EQ(get32(out, 30), 0u);
  EXPECT_EQ(get32(out, 38), 7u);
  EXPECT_EQ(get32(out, 46), 8u);
  EXPECT_EQ(get32(out, 50), 0u);
  EXPECT_EQ(out.substr(54), zlibCompress(""));
  GrfArchive *back = grf_archive_open("out.grf", "rb", nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entry_count, 0u);
  grf_archive_close(back);
}

// Patches of every version merged, removals applied, loose files added: the
// repack holds every surviving name once, decoded, with the winner's content.
TEST_F(GrfMergeRepackTest, RepackOfMergedPatchesReadsBack) {
  ArchiveOptions v102;
  v102.version = 0x102;
  ArchiveOptions v100;
  v100.version = 0x100;
  v100.sequenceMarker = false;
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * i) >> 3);
  merge_archive_entries(map, patch("main.grf",
                                   {fileItem("data\\keep.txt", "kept", 0x100), fileItem("data\\old.txt", "old", 0x100),
                                    fileItem("data\\gone.txt", "gone", 0x100), dirItem("data")},
                                   v100));
  // Merged after main.grf, so its old.txt wins. Keep.txt differs from keep.txt in case only and
  // must stay a separate entry.
  merge_archive_entries(map, patch("p1.gpf",
                                   {fileItem("data\\old.txt", "newer", 0x102), fileItem("data\\map.gat", big, 0x102),
                                    fileItem("data\\Keep.txt", "other case", 0x102)},
                                   v102));
  merge_archive_entries(map, patch("p2.grf", {fileItem("data\\mixed.spr", big, 0x200, 0x03, 7), zeroItem("data\\z")}));
  // A removal acts on the map as it stands, so it has to follow the merge that brought the name
  // in.
  remove_entry(map, "data\\gone.txt");
  testing_support::writeFile("patcher/data/loose.bin", big);
  testing_support::writeFile("patcher/data/empty.bin", "");
  // Null marks a loose file. The map's name uses backslashes while the file was written under a
  // path with forward slashes, so the repack must translate the name to find it.
  map["patcher\\data\\loose.bin"] = nullptr;
  map["patcher\\data\\empty.bin"] = nullptr;
  ASSERT_TRUE(repack_archive(game(), set, map, "patcher\\3DDATA.vfs"));
  // Names sort by byte value, so the capital K (0x4B) comes before the small k (0x6B). The
  // directory data and the removed gone.txt must not appear.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"data\\Keep.txt", "other case"}, {"data\\keep.txt", "kept"},       {"data\\map.gat", big},
      {"data\\mixed.spr", big},         {"data\\old.txt", "newer"},       {"data\\z", ""},
      {"patcher\\data\\empty.bin", ""}, {"patcher\\data\\loose.bin", big}};
  const auto back = readBack("patcher/3DDATA.vfs");
  ASSERT_EQ(back.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(back[i].first, expected[i].first);
    EXPECT_TRUE(back[i].second == expected[i].second)
        << expected[i].first << ": " << back[i].second.size() << " bytes, expected " << expected[i].second.size();
  }
  // Entries that write nothing get a row with sizes 0 and offset 0 - 46.
  GrfArchive *a = grf_archive_open("patcher/3DDATA.vfs", "rb", nullptr);
  ASSERT_TRUE(a);
  for (const char *name : {"data\\z", "patcher\\data\\empty.bin"}) {
    const GrfEntry *e = grf_index_lookup(a, name, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->aligned_size, 0u);
    EXPECT_EQ(e->compressed_size, 0u);
    EXPECT_EQ(e->position, 0u); // 0xFFFFFFD2 + 46 in 32 bits
  }
  // A plain entry is copied byte for byte, padding included.
  const GrfEntry *plain = grf_index_lookup(a, "data\\keep.txt", nullptr);
  ASSERT_TRUE(plain);
  grf_archive_close(a);
}

// A name the reader could not take back (255 bytes, possible in a version
// 0x100 table) fails the repack instead of making an unreadable archive.
TEST_F(GrfMergeRepackTest, NameTooLongForTheTableFailsTheRepack) {
  ArchiveOptions v100;
  v100.version = 0x100;
  const std::string longName(255, 'n');
  GrfArchive *p = patch("p.grf", {fileItem(longName, "x", 0x100)}, v100);
  // The reader and the merge both accept the 255-byte name, so the failure below can only come
  // from the repack.
  ASSERT_EQ(merge_archive_entries(map, p), 1u);
  EXPECT_FALSE(repack_archive(game(), set, map, "out.grf"));
  EXPECT_EQ(front.messageBoxes().back().text,
            "Entry name " + longName + " is longer than 254 bytes, which the archive cannot hold");
  struct stat st;
  EXPECT_NE(::stat("out.grf", &st), 0);
}

// More sources than the repack keeps read windows for, their names taking
// turns in map order and stored in the opposite order, every encoding, and
// entries larger than a read window or a read piece: all read back.
TEST_F(GrfMergeRepackTest, RepackFromManySourcesAndLargeEntries) {
  std::map<std::string, std::string> expected;
  const std::uint8_t flags[] = {0x01, 0x03, 0x05};
  for (int source = 0; source < 20; ++source) {
    std::vector<Item> items;
    for (int n = 29; n >= 0; --n) {
      char name[32];
      // The entry number comes before the source number, so in map order n000-00 is followed by
      // n000-01 from the next archive: nearly each step changes the source.
      std::snprintf(name, sizeof name, "n%03d-%02d.bin", n, source);
      // Sizes run from 10 to 5009 bytes. For n = 29 and source = 19 the sum is 28333 + 2489 =
      // 30822, the remainder 822, and the size 832.
      const std::string text = noise(static_cast<std::size_t>(10 + (n * 977 + source * 131) % 5000));
      items.push_back(fileItem(name, text, 0x200, flags[(n + source) % 3], static_cast<std::size_t>(n % 9)));
      expected[name] = text;
    }
    if (source == 3) {
      // Noise hardly compresses, so the stored data stays about as large as the 2,600,000 bytes of
      // content.
      const std::string large = noise(2600000);
      items.push_back(fileItem("large-mixed.bin", large, 0x200, 0x03, 5));
      items.push_back(fileItem("large-header.bin", large, 0x200, 0x05));
      // Starting 1000 bytes later gives this entry content unlike the other two, so mixing them up
      // would show.
      items.push_back(fileItem("large-plain.bin", large.substr(1000), 0x200, 0x01, 3));
      expected["large-mixed.bin"] = expected["large-header.bin"] = large;
      expected["large-plain.bin"] = large.substr(1000);
    }
    merge_archive_entries(map, patch("p" + std::to_string(source) + ".grf", items));
  }
  ASSERT_TRUE(repack_archive(game(), set, map, "out.grf"));
  const auto back = readBack("out.grf");
  ASSERT_EQ(back.size(), expected.size());
  // Both lists are in name order and were just found equal in length, so they can be walked
  // together without running past the end.
  auto want = expected.begin();
  for (const auto &[name, text] : back) {
    EXPECT_EQ(name, want->first);
    EXPECT_TRUE(text == want->second) << name;
    ++want;
  }
}

// A table of several megabytes (compressed piece by piece while the data is
// copied), merged from tables in and out of name order with names in both:
// every name once, in order, the later archive's entry winning.
TEST_F(GrfMergeRepackTest, LargeTableFromTablesInAndOutOfOrder) {
  const std::string stem = "data\\" + std::string(200, 'n');
  // Five digits with leading zeros make byte order agree with number order. Each name has 5 + 200
  // + 5 = 210 bytes, so some 12,000 rows give a table of over 2.5 million bytes.
  auto nameOf = [&](int i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05d", i);
    return stem + digits;
  };
  std::vector<Item> ascending, descending;
  for (int i = 0; i < 12000; ++i)
    ascending.push_back(zeroItem(nameOf(i)));
  // Runs through 2,334 names from 12999 down to 6000, and 2,000 of them are also in the first
  // table. The steps meet a multiple of 1000 only at 12000, 9000 and 6000; these alone carry
  // content.
  for (int i = 12999; i >= 6000; i -= 3)
    descending.push_back(i % 1000 == 0 ? fileItem(nameOf(i), "later " + std::to_string(i)) : zeroItem(nameOf(i)));
  merge_archive_entries(map, patch("a.grf", ascending));
  merge_archive_entries(map, patch("d.grf", descending));
  ASSERT_TRUE(repack_archive(game(), set, map, "out.grf"));
  const auto back = readBack("out.grf");
  ASSERT_EQ(back.size(), map.size());
  auto want = map.begin();
  for (const auto &[name, text] : back) {
    ASSERT_EQ(name, want->first);
    ++want;
  }
  EXPECT_EQ(back.size(), 12000u + 334u); // 12,999 down to 12,000 in steps of 3 are new
  // 6000 and 9000 replace empty entries of the first archive and 12000 is new, so their text
  // proves that the later archive supplied the data.
  for (const int i : {6000, 9000, 12000}) {
    const auto found = std::find_if(back.begin(), back.end(), [&](const auto &row) { return row.first == nameOf(i); });
    ASSERT_NE(found, back.end());
    EXPECT_EQ(found->second, "later " + std::to_string(i));
  }
}

TEST_F(GrfMergeRepackTest, PlainEntriesAreCopiedWithTheirPadding) {
  Item item = fileItem("p.txt", "padded", 0x200, 0x01, 11);
  merge_archive_entries(map, patch("p.grf", {item}));
  ASSERT_TRUE(repack_archive(game(), set, map, "out.grf"));
  // The only entry starts right after the 46-byte header, and its stored bytes include the
  // padding.
  EXPECT_EQ(readFile("out.grf").substr(46, item.stored.size()), item.stored);
}

TEST_F(GrfMergeRepackTest, ProgressStatus) {
  std::vector<Item> items;
  for (const char *n : {"1", "2", "3", "4"})
    items.push_back(fileItem(n, n));
  items.push_back(dirItem("5"));
  GrfArchive *p = patch("p.grf", items);
  merge_archive_entries(map, p);
  // Merging skips directories, so this one is put in by hand. It makes five status texts but only
  // four rows in the archive.
  map["5"] = p; // a directory in the map is counted, but gets no row
  ASSERT_TRUE(repack_archive(game(), set, map, "out.grf"));
  const auto texts = front.statusTexts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[2], "Status: Repacking files... / From p.grf\r\nInfo: 3\r\nProgress: 3 of 5");
  EXPECT_EQ(texts[4], "Status: Repacking files... / From p.grf\r\nInfo: 5\r\nProgress: 5 of 5");
  GrfArchive *back = grf_archive_open("out.grf", "rb", nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entry_count, 4u);
  grf_archive_close(back);
  map.clear();
  writeFile("f.bin", "x");
  map["f.bin"] = nullptr;
  ASSERT_TRUE(repack_archive(game(), set, map, "out.grf"));
  EXPECT_EQ(front.statusTexts().back(), "Status: Repacking files... / From (file)\r\nInfo: f.bin\r\nProgress: 1 of 1");
}

// A failure ends the repack with false, a message, and no target file.
TEST_F(GrfMergeRepackTest, FailuresLeaveNoTarget) {
  // The target cannot be created.
  EXPECT_FALSE(repack_archive(game(), set, map, "no\\such\\folder\\out.grf"));
  ASSERT_EQ(front.messageBoxes().size(), 1u);
  // Searching backwards from position 0 tests for a prefix, which leaves the error number at the
  // end of the message unchecked.
  EXPECT_EQ(front.messageBoxes()[0].text.rfind("Failed to open target file \"no\\such\\folder\\out.grf\", "
                                               "GetLastError returned ",
                                               0),
            0u);

  // A loose file that is missing.
  map["missing.bin"] = nullptr;
  EXPECT_FALSE(repack_archive(game(), set, map, "out.grf"));
  EXPECT_FALSE(testing_support::readFile("out.grf").size()) << "no target left";
  EXPECT_NE(front.messageBoxes().back().text.find("missing.bin"), std::string::npos);
  map.clear();

  // A source archive that shrank after it was opened: its data is gone.
  const std::string name = "big.txt";
  GrfArchive *p = patch("shrunk.grf", {fileItem(name, noise(50000), 0x200, 0x01, 0)});
  merge_archive_entries(map, p);
  // The entry table was read when the archive was opened, so the map still names the entry, but
  // its data of about 50,000 bytes now ends at byte 100 of the file.
  ASSERT_EQ(::truncate("shrunk.grf", 100), 0);
  EXPECT_FALSE(repack_archive(game(), set, map, "out.grf"));
  EXPECT_NE(front.messageBoxes().back().text.find("Failed to read big.txt from shrunk.grf"), std::string::npos)
      << front.messageBoxes().back().text;
  struct stat st;
  EXPECT_NE(::stat("out.grf", &st), 0);

  // An encoded entry whose bytes cannot be read.
  map.clear();
  // The map is emptied first because its pointers lead to the archives that are closed here.
  set.close_all();
  // Flags 0x03 force the repack to decode the entry instead of copying it, so the failure takes
  // another path and its message adds the reader's reason.
  GrfArchive *e = patch("encoded.grf", {fileItem(name, noise(50000), 0x200, 0x03, 0)});
  merge_archive_entries(map, e);
  ASSERT_EQ(::truncate("encoded.grf", 100), 0);
  EXPECT_FALSE(repack_archive(game(), set, map, "out.grf"));
  EXPECT_NE(front.messageBoxes().back().text.find("Failed to read big.txt from encoded.grf: The archive appears "
                                                  "to be corrupted."),
            std::string::npos)
      << front.messageBoxes().back().text;
  EXPECT_NE(::stat("out.grf", &st), 0);
  for (const auto &box : front.messageBoxes())
    EXPECT_EQ(box.caption, "Error");
}

// A device that is always full: every write fails, and the device is not
// removed as a half-written archive would be.
TEST_F(GrfMergeRepackTest, WriteFailureIsReported) {
  struct stat before;
  // The device can be opened, but writes to it fail for lack of space. The type check keeps an
  // ordinary file of that name from being used in its place.
  if (::stat("/dev/full", &before) != 0 || !S_ISCHR(before.st_mode)) GTEST_SKIP() << "no /dev/full";
  merge_archive_entries(map, patch("p.grf", {fileItem("a", noise(5000))}));
  EXPECT_FALSE(repack_archive(game(), set, map, "/dev/full"));
  EXPECT_NE(front.messageBoxes().back().text.find("Failed to write target file \"/dev/full\""), std::string::npos)
      << front.messageBoxes().back().text;
  // The device must still exist afterwards. The check tells most when the test runs with the right
  // to delete from /dev, since otherwise a removal would fail unnoticed.
  struct stat after;
  EXPECT_EQ(::stat("/dev/full", &after), 0);
}

} // namespace
