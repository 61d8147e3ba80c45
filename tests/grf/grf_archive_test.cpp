/*
 * Builds small GRF archives in memory, writes them to a.grf in the test's own folder and checks
 * what the reader returns for them. Items describe the entries and buildArchive turns them into
 * file bytes; withByte and withField then damage chosen places. From there a test goes through
 * grf_archive_open to the entry table, to content held in memory, to content streamed into a sink,
 * or to a file on disk. Failures are checked through the GrfError record: its code, its operation
 * and the zlib or errno detail. The fixture's archive pointer is the shared state, and it has to
 * be closed and set to null before another archive is opened in the same test.
 */
#include "grf/grf_archive.h"
#include "grf_builder.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace grf_test;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Holding the archive in the fixture means it is closed even when an ASSERT leaves the test body
// early.
class GrfArchiveTest : public testing_support::TempFolderTest {
protected:
  // Rewrites the same a.grf on each call and does not store the result: the caller assigns it to
  // archive, or TearDown has nothing to close. Null comes back when the reader refuses the bytes,
  // with the reason in error if one was passed.
  GrfArchive *openBytes(const std::string &bytes, GrfError *error = nullptr) {
    writeFile("a.grf", bytes);
    return grf_archive_open("a.grf", "rb", error);
  }
  // Runs with a null archive too, after tests that closed theirs or never had one open. The close
  // comes before the base class tears down the folder the file lies in.
  void TearDown() override {
    grf_archive_close(archive);
    TempFolderTest::TearDown();
  }
  // Null whenever nothing is open. A test that closes the archive itself must reset this, or
  // TearDown would close it a second time.
  GrfArchive *archive = nullptr;
};

// A repeating pattern that compresses well: the offset i * 7 % 61 runs through 61 different values
// and then starts again. With seed 'a' the bytes begin 97, 104, 111, and at i = 9 the offset 63
// wraps to 2, giving 99.
std::string content(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed + i * 7 % 61);
  return s;
}

// Returns a copy, so the result outlives the archive. On failure it records a non-fatal test
// failure with the reader's reason and returns an empty string.
std::string entryContent(GrfArchive *a, std::uint32_t index) {
  std::uint32_t size = 0;
  GrfError error;
  const std::uint8_t *data = grf_index_get(a, index, &size, &error);
  EXPECT_TRUE(data) << grf_error_text(error);
  return data ? std::string(reinterpret_cast<const char *>(data), size) : std::string();
}

// Every readable version and both marker forms: names, sizes, encodings,
// directories and content read back.
TEST_F(GrfArchiveTest, ReadsEveryVersionAndMarkerForm) {
  for (std::uint32_t version : {0x100u, 0x101u, 0x102u, 0x103u, 0x200u}) {
    for (bool sequence : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::hex << version << (sequence ? " sequence" : " zeros"));
      const std::string big = content(5000, 'a'); // many blocks: shuffled blocks occur
      // The flags differ by version because layout 1 does not take the encoding from them but from
      // the name's ending, as the flag checks below show. The names are therefore part of the test
      // data: .gat leads to 0x05 and .spr to 0x03.
      std::vector<Item> items = {
          fileItem("data\\map.gat", content(300, 'g'), version),
          dirItem("data\\sub"),
          fileItem("data\\big.spr", big, version, version >= 0x200 ? 0x03 : 0x01, 5),
          fileItem("data\\plain.txt", "hello", version, 0x01, 3),
          fileItem("data\\head.bin", content(900, 'h'), version, version >= 0x200 ? 0x05 : 0x01),
          fileItem("ab", "x", version),
      };
      ArchiveOptions options;
      options.version = version;
      options.sequenceMarker = sequence;
      options.seed = 1234;
      options.nameExtra = version == 0x100 ? 0 : 3;
      GrfError error;
      archive = openBytes(buildArchive(items, options), &error);
      ASSERT_TRUE(archive) << grf_error_text(error);
      // A successful open still fills in the operation, so only the code tells success from
      // failure.
      EXPECT_EQ(error.code, 0);
      EXPECT_STREQ(error.operation, "grf_callback_open");
      EXPECT_EQ(archive->version, version);
      // Fatal, since the loop and the fixed indices below would otherwise read past the entries.
      ASSERT_EQ(archive->entry_count, items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        const GrfEntry &e = archive->entries[i];
        EXPECT_EQ(e.name, items[i].name);
        // Three sizes are kept apart: compressed is the zlib stream, aligned is the stored bytes
        // with their padding, real is the content after inflating.
        EXPECT_EQ(e.compressed_size, items[i].compressed);
        EXPECT_EQ(e.aligned_size, items[i].aligned);
        EXPECT_EQ(e.real_size, items[i].real);
      }
      if (version < 0x200) {
        // Layout 1 marks every entry encoded, by the name's ending.
        EXPECT_EQ(archive->entries[0].flags, 0x05);
        EXPECT_EQ(archive->entries[2].flags, 0x03);
        EXPECT_EQ(archive->entries[5].flags, 0x03); // a 2-byte name
      }
      EXPECT_TRUE(grf_entry_is_directory(archive->entries[1]));
      EXPECT_EQ(entryContent(archive, 0), content(300, 'g'));
      // The word has 11 characters; the length 12 takes in the terminating zero, which is part of
      // the content returned for a directory.
      EXPECT_EQ(entryContent(archive, 1), std::string("<directory>", 12));
      EXPECT_EQ(entryContent(archive, 2), big);
      EXPECT_EQ(entryContent(archive, 3), "hello");
      EXPECT_EQ(entryContent(archive, 4), content(900, 'h'));
      EXPECT_EQ(entryContent(archive, 5), "x");
      // The stored bytes come back decoded, padding included.
      std::uint32_t size = 0, real = 0;
      const std::uint8_t *z = grf_index_get_z(archive, 2, &size, &real, &error);
      ASSERT_TRUE(z);
      EXPECT_EQ(size, items[2].aligned);
      EXPECT_EQ(real, 5000u);
      // Only the first compressed bytes are compared, as the size returned also counts the padding
      // behind the stream.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(z), items[2].compressed), zlibCompress(big));
      // The next round assigns archive again and rewrites a.grf, so this one has to be closed
      // first.
      grf_archive_close(archive);
      archive = nullptr;
    }
  }
}

// Only the table is read here, so 88 zero bytes can stand in for a stream although they would not
// inflate.
TEST_F(GrfArchiveTest, Layout1SizeArithmetic) {
  Item item;
  item.name = "x.spr";
  item.compressed = 85;
  item.aligned = 88;
  item.real = 200;
  item.stored = std::string(88, '\0');
  ArchiveOptions options;
  options.version = 0x100;
  const std::string bytes = buildArchive({item}, options);
  // A = 1000, B = 37579 + 88, C = 200 in the row.
  const std::size_t row = 46 + 88 + 4 + 6;
  // The row's numbers start at 46 + 88 + 4 + 6 = 144: header, stored bytes, the 4-byte L and 6
  // more bytes. The first number is the compressed and real sizes plus 715, so 85 + 200 + 715 =
  // 1000, and the reader gets 85 back as 1000 - 200 - 715.
  EXPECT_EQ(get32(bytes, row), 1000u);
  EXPECT_EQ(get32(bytes, row + 4), 37579u + 88);
  archive = openBytes(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->entries[0].compressed_size, 85u);
  EXPECT_EQ(archive->entries[0].aligned_size, 88u);
  EXPECT_EQ(archive->entries[0].real_size, 200u);
  // Positions are counted from the start of the file, so the first entry's data begins right after
  // the 46-byte header.
  EXPECT_EQ(archive->entries[0].position, 46u);
}

TEST_F(GrfArchiveTest, EmptyVersion200Archive) {
  std::string bytes = buildArchive({});
  // Keeps only the header and writes the table by hand: a compressed length of 8, a real length of
  // 0, and the 8 bytes zlib produces for empty input. The table is thus present and valid but
  // holds no rows, which must not count as damage.
  bytes.resize(46);
  put32(bytes, 8);
  put32(bytes, 0);
  bytes += zlibCompress("");
  archive = openBytes(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->entry_count, 0u);
  EXPECT_EQ(archive->entries, nullptr);
}

std::string withByte(std::string s, std::size_t at, char value) {
  s[at] = value;
  return s;
}
// Overwrites four bytes in put32's byte order and leaves the length unchanged, so other offsets
// stay valid. The header fields used below are the table offset at 30, the entry count at 38 and
// the version at 42.
std::string withField(std::string s, std::size_t at, std::uint32_t value) {
  std::string v;
  put32(v, value);
  s.replace(at, 4, v);
  return s;
}

// Archives the reader refuses, with the record it gives.
TEST_F(GrfArchiveTest, RefusedArchives) {
  const std::string good = buildArchive({fileItem("a.txt", "alpha")});
  ArchiveOptions v1;
  v1.version = 0x101;
  const std::string good1 = buildArchive({fileItem("a.txt", "alpha", 0x101)}, v1);
  // 254 bytes is the longest name accepted and 255 the first refused; both sides of the limit are
  // tested.
  std::string name254 = std::string(254, 'n');
  Item long255 = fileItem(std::string(255, 'n'), "x");
  Item outside = fileItem("far.txt", "data");
  // Far past the end of this small file, so the entry's data cannot lie inside it.
  outside.positionOverride = 4000;
  Item shortL = fileItem("abc", "x", 0x101);
  std::string shortLArchive = buildArchive({shortL}, v1);
  // With a single entry the table starts right behind its stored bytes, and its first field is L.
  shortLArchive = withField(shortLArchive, 46 + shortL.stored.size(), 5); // L below 6
  std::string damagedTable = good;
  // The third byte from the end lies in the last four, zlib's checksum: the table inflates fully
  // and only the final check fails.
  damagedTable[damagedTable.size() - 3] ^= 0x55; // the table's checksum
  // The operation shows which stage refused the file. Versions 0x104 and 0x201 get as far as the
  // reader of their layout, while 0x300 belongs to neither layout and is refused by the opening
  // function itself.
  const struct {
    const char *what;
    std::string bytes;
    int code;
    const char *operation;
  } cases[] = {
      {"shorter than a header", good.substr(0, 45), 2, "grf_callback_open"},
      {"wrong magic", withByte(good, 3, 'X'), 2, "grf_callback_open"},
      {"zero markers but one", withByte(buildArchive({}, {0x200, false}), 20, 1), 3, "grf_callback_open"},
      {"sequence with one byte changed", withByte(good, 25, 0), 3, "grf_callback_open"},
      {"version 0x104", withField(good1, 42, 0x104), 4, "GRF_readVer1_info"},
      {"version 0x201", withField(good, 42, 0x201), 4, "GRF_readVer2_info"},
      {"version 0x300", withField(good, 42, 0x300), 4, "grf_callback_open"},
      {"layout-2 name of 255 bytes", buildArchive({long255}), 3, "GRF_readVer2_info"},
      {"data outside the file", buildArchive({outside}), 3, "GRF_readVer2_info"},
      {"more entries than the table holds", withField(good, 38, 9), 3, "GRF_readVer2_info"},
      {"layout-1 more entries than the table", withField(good1, 38, 10), 3, "GRF_readVer1_info"},
      {"layout-1 L below 6", shortLArchive, 3, "GRF_readVer1_info"},
      {"layout-1 row past the table", good1.substr(0, good1.size() - 2), 3, "GRF_readVer1_info"},
      {"compressed table past the end", good.substr(0, good.size() - 4), 3, "GRF_readVer2_info"},
      {"damaged table", damagedTable, 8, "uncompress"},
      {"table offset past the end", withField(good1, 30, 100000), 3, "GRF_readVer1_info"},
  };
  for (const auto &c : cases) {
    // A fresh record for each case, so a code left by the one before cannot satisfy the checks.
    GrfError error;
    archive = openBytes(c.bytes, &error);
    EXPECT_EQ(archive, nullptr) << c.what;
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_STREQ(error.operation, c.operation) << c.what;
    // Does nothing for a refused archive; if one opens against expectation, it is closed before
    // the next case overwrites the pointer.
    grf_archive_close(archive);
    archive = nullptr;
  }
  GrfError error;
  archive = openBytes(buildArchive({fileItem(name254, "x")}), &error);
  ASSERT_TRUE(archive) << "a 254-byte name is accepted";
  EXPECT_EQ(std::strlen(archive->entries[0].name), 254u);
}

TEST_F(GrfArchiveTest, ErrorTexts) {
  GrfError error;
  // The same record is reused by the calls that follow, so each failing open must overwrite what
  // the last one left.
  EXPECT_EQ(grf_archive_open("missing.grf", "rb", &error), nullptr);
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(std::string(grf_error_text(error)), std::string("fopen: ") + std::strerror(ENOENT));
  writeFile("bad.grf", "Master of Mayhem and more bytes to make a header of 46 bytes.....");
  grf_archive_open("bad.grf", "rb", &error);
  EXPECT_STREQ(grf_error_text(error), "grf_callback_open: Not a valid archive.");
  std::string damaged = buildArchive({fileItem("a.txt", "alpha")});
  damaged[damaged.size() - 3] ^= 0x55;
  // The result is dropped because a damaged table gives null, leaving nothing to close.
  openBytes(damaged, &error);
  EXPECT_STREQ(grf_error_text(error), "uncompress: zlib data error.");
  // For code 8 the detail is zlib's own return value and selects the text; a value zlib does not
  // define, such as -99, gets a general one. Codes outside the list, such as 42, read like code
  // 10. Codes 2 and 7 are covered above by real failures, the latter because its text comes from
  // errno.
  const struct {
    int code;
    std::intptr_t detail;
    const char *text;
  } texts[] = {{0, 0, "op: Success."},
               {1, 0, "op: Bad arguments passed to function."},
               {3, 0, "op: The archive appears to be corrupted."},
               {4, 0, "op: Archives of this version is not supported."},
               {5, 0, "op: File not found inside archive."},
               {6, 0, "op: Invalid index."},
               {8, 1, "op: zlib end of stream."},
               {8, -5, "op: zlib buffer error."},
               {8, -99, "op: zlib unknown error."},
               {9, 0, "op: Error in zlib."},
               {10, 0, "op: Unknown error."},
               {11, 0, "op: Bad mode: tried to modify in read-only mode."},
               {12, 0, "op: This feature is not implemented."},
               {42, 0, "op: Unknown error."}};
  for (const auto &t : texts) {
    GrfError e;
    e.code = t.code;
    e.detail = t.detail;
    e.operation = "op";
    EXPECT_STREQ(grf_error_text(e), t.text);
  }
}

// Small tables are scanned, large ones indexed: both find the same entries.
TEST_F(GrfArchiveTest, LookupIsExactAndFindsTheFirst) {
  for (std::uint32_t fillers : {0u, 100u}) {
    SCOPED_TRACE(fillers);
    std::vector<Item> items;
    for (std::uint32_t i = 0; i < fillers; ++i)
      items.push_back(fileItem("filler" + std::to_string(i), "f"));
    items.push_back(fileItem("Data\\A.txt", "first"));
    items.push_back(fileItem("data\\a.txt", "lower"));
    items.push_back(fileItem("Data\\A.txt", "second"));
    archive = openBytes(buildArchive(items));
    ASSERT_TRUE(archive);
    // Neither expected result, 0 or 100, equals 99, so a lookup that leaves the index unset is
    // noticed.
    std::uint32_t index = 99;
    // The same name occurs again two places later; the earlier entry must win in both the scan and
    // the index.
    EXPECT_EQ(grf_index_lookup(archive, "Data\\A.txt", &index), &archive->entries[fillers]);
    EXPECT_EQ(index, fillers);
    EXPECT_EQ(grf_index_lookup(archive, "data\\a.txt", &index), &archive->entries[fillers + 1]);
    EXPECT_EQ(index, fillers + 1);
    // The hash ignores the case of ASCII letters, so a match of hashes is not enough and the bytes
    // must be compared as well. The index pointer may be null.
    EXPECT_EQ(grf_index_lookup(archive, "DATA\\A.TXT", nullptr), nullptr); // same hash, other bytes
    EXPECT_EQ(grf_index_lookup(archive, "Data\\A.tx", nullptr), nullptr);
    EXPECT_EQ(grf_index_lookup(archive, nullptr, nullptr), nullptr);
    grf_archive_close(archive);
    archive = nullptr;
  }
  EXPECT_EQ(grf_index_lookup(nullptr, "x", nullptr), nullptr);
  // Worked through for "abc", raised to 65, 66, 67: 65 * 33 + 66 = 2211, then 2211 * 33 + 67 =
  // 73030.
  EXPECT_EQ(grf_name_hash("abc"), grf_name_hash("ABC"));
  EXPECT_EQ(grf_name_hash("A"), 65u);
  EXPECT_EQ(grf_name_hash("\xFF"), 0xFFFFFFFFu); // bytes count as signed
  // hash = hash * 33 + byte (signed, a-z raised), over names of every length.
  std::string name;
  // The name is hashed before it grows, so the lengths run from 0, where the hash is 0, to 39.
  for (int n = 0; n < 40; ++n) {
    std::uint32_t expected = 0;
    for (char c : name) {
      signed char v = static_cast<signed char>(c);
      if (v >= 'a' && v <= 'z') v = static_cast<signed char>(v - 32);
      // The step through a signed 32-bit value extends the sign: byte 0xE9 is -23 and adds
      // 0xFFFFFFE9, with the sum wrapping at 32 bits.
      expected = expected * 33 + static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    }
    ASSERT_EQ(grf_name_hash(name.c_str()), expected) << name;
    // The eight characters mix both cases, a backslash, punctuation and two bytes above 0x7F,
    // which are negative as signed values.
    name.push_back(static_cast<char>("aZ\\\xE9\x80q._"[n % 8]));
  }
}

TEST_F(GrfArchiveTest, ContentEdgeCases) {
  Item damaged = fileItem("bad.txt", content(2000, 'q'));
  damaged.stored[damaged.stored.size() - 1] ^= 0x01; // the stream's checksum
  Item empty = fileItem("empty.txt", "");
  empty.real = 0;
  // The flag is the one plain files carry, so the directory can only be recognised by its sizes
  // and position.
  Item directoryBySizes;
  directoryBySizes.name = "folder";
  directoryBySizes.flags = 0x01;
  directoryBySizes.aligned = 0x714;
  directoryBySizes.compressed = 0x449;
  directoryBySizes.real = 0x55C;
  directoryBySizes.writeData = false;
  directoryBySizes.positionOverride = 0x58A;
  // Stored bytes exist but the stream length says 0, which makes grf_index_get_z fail with code
  // 10.
  Item noStream = fileItem("nostream.txt", "abc");
  noStream.compressed = 0;
  archive = openBytes(buildArchive({damaged, empty, directoryBySizes, noStream, fileItem("d\\x.txt", "xyz")}));
  ASSERT_TRUE(archive);

  GrfError error;
  std::uint32_t size = 0;
  // This call returns data and an error together, so a caller that needs intact content has to
  // look at the code and not just the pointer. Detail -3 is zlib's Z_DATA_ERROR. The streaming
  // extraction is stricter and fails on such an entry.
  const std::uint8_t *data = grf_index_get(archive, 0, &size, &error);
  ASSERT_TRUE(data) << "the bytes of a stream that fails its checksum are kept";
  EXPECT_EQ(error.code, 8);
  EXPECT_EQ(error.detail, -3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), content(2000, 'q'));

  EXPECT_EQ(grf_index_get(archive, 1, &size, &error), nullptr);
  EXPECT_EQ(error.code, 10);
  EXPECT_EQ(size, 0u);
  // Old content shows that extracting an empty entry succeeds and really empties the target,
  // although grf_index_get reports the same entry as code 10.
  writeFile("empty.out", "old");
  EXPECT_EQ(grf_index_extract(archive, 1, "empty.out", &error), 1);
  EXPECT_EQ(readFile("empty.out"), "");

  EXPECT_TRUE(grf_entry_is_directory(archive->entries[2]));
  EXPECT_EQ(grf_index_get_z(archive, 3, &size, nullptr, &error), nullptr);
  EXPECT_EQ(error.code, 10);
  EXPECT_EQ(grf_index_get(archive, 9, &size, &error), nullptr);
  EXPECT_EQ(error.code, 6);
  EXPECT_EQ(grf_index_get_z(nullptr, 0, &size, nullptr, &error), nullptr);
  EXPECT_EQ(error.code, 1);

  // Backslashes in the output path become slashes; the folder must exist.
  EXPECT_EQ(grf_index_extract(archive, 4, "d\\x.out", &error), 0);
  // A backslash is an ordinary character in a Linux file name, so without the conversion this call
  // would succeed and create a file named d\x.out.
  EXPECT_EQ(error.code, 7);
  EXPECT_STREQ(error.operation, "fopen");
  testing_support::writeFile("d/keep", "");
  EXPECT_EQ(grf_index_extract(archive, 4, "d\\x.out", &error), 1);
  EXPECT_EQ(readFile("d/x.out"), "xyz");
  EXPECT_EQ(archive->entries[4].data, nullptr) << "extraction drops the cached content";
  EXPECT_EQ(grf_index_extract(archive, 4, nullptr, &error), 0);
  EXPECT_EQ(error.code, 1);
}

// The table's real size is not trusted for the buffer: a tiny stream that
// claims 3.75 GiB gives its few bytes, and the real size follows them.
TEST_F(GrfArchiveTest, OverstatedRealSize) {
  Item item = fileItem("a.txt", "alpha");
  item.real = 0xF0000000u;
  archive = openBytes(buildArchive({item}));
  ASSERT_TRUE(archive);
  EXPECT_EQ(entryContent(archive, 0), "alpha");
  // The table's value is replaced by the length actually inflated. Streaming extraction instead
  // treats a wrong real size as corruption.
  EXPECT_EQ(archive->entries[0].real_size, 5u);
}

TEST_F(GrfArchiveTest, CachedContentAndLastBuffer) {
  archive = openBytes(buildArchive({fileItem("a", "alpha"), fileItem("b", "beta")}));
  ASSERT_TRUE(archive);
  std::uint32_t size = 0;
  const std::uint8_t *first = grf_index_get(archive, 0, &size, nullptr);
  // The same pointer means the content was inflated once and kept with the entry.
  EXPECT_EQ(grf_index_get(archive, 0, &size, nullptr), first);
  EXPECT_EQ(first[size], 0) << "content ends with a zero byte";
  EXPECT_EQ(archive->raw_buffer, nullptr) << "the stored bytes are released once inflated";
  const std::uint8_t *z = grf_index_get_z(archive, 1, &size, nullptr, nullptr);
  // The pointer from grf_index_get_z is the archive's own buffer: the caller must not free it, and
  // inflating an entry releases that buffer.
  EXPECT_EQ(archive->raw_buffer, z);
}

// Bytes that do not compress, so that stored streams span several read pieces.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (char &c : s) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return s;
}

// Adds up what a sink receives. Nothing resets it between extractions, so content is compared only
// where a fresh one was used.
struct Pieces {
  std::string content;
  std::size_t count = 0, largest = 0;
};

int extractToMemory(GrfArchive *a, std::uint32_t index, Pieces &pieces, GrfError &error) {
  return grf_index_extract_to(
      a, index,
      [&](const std::uint8_t *data, std::size_t size) {
        pieces.content.append(reinterpret_cast<const char *>(data), size);
        ++pieces.count;
        pieces.largest = std::max(pieces.largest, size);
        // True asks for the next piece; false would stop the extraction.
        return true;
      },
      &error);
}

// Every encoding and table layout, entries smaller and much larger than one
// read piece, padding after the stream: the pieces add up to the content, in
// order, and none is larger than a read piece.
TEST_F(GrfArchiveTest, ExtractToStreamsEveryEncoding) {
  for (std::uint32_t version : {0x103u, 0x200u}) {
    SCOPED_TRACE(testing::Message() << std::hex << version);
    // The two contents strain opposite sides. The noise stays about 700000 bytes when stored, so
    // reading it takes at least three pieces of 262144 bytes; the pattern is short when stored but
    // inflates to 3000000 bytes, at least twelve pieces of output.
    const std::string big = noise(700000, 7), text = content(3000000, 't');
    std::vector<Item> items = {
        fileItem("plain.bin", big, version, 0x01, 3), fileItem("mixed.bin", big, version, 0x03, 5),
        fileItem("head.gat", big, version, 0x05, 1),  fileItem("text.spr", text, version, 0x03),
        fileItem("small.txt", "abc", version),
    };
    ArchiveOptions options;
    options.version = version;
    archive = openBytes(buildArchive(items, options));
    ASSERT_TRUE(archive);
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      Pieces pieces;
      GrfError error;
      ASSERT_EQ(extractToMemory(archive, i, pieces, error), 1) << items[i].name << ": " << grf_error_text(error);
      // Compares streaming with the reader's other path, which holds the whole content in memory.
      // The length check after it uses the item's own size and so does not depend on the reader.
      EXPECT_EQ(pieces.content, entryContent(archive, i)) << items[i].name;
      EXPECT_EQ(pieces.content.size(), items[i].real) << items[i].name;
      EXPECT_LE(pieces.largest, 256u * 1024) << items[i].name;
    }
    grf_archive_close(archive);
    archive = nullptr;
  }
}

// Damaged entries fail with the reason filled in, hand over no byte beyond the
// real size, and leave the archive usable for the next entry.
TEST_F(GrfArchiveTest, ExtractToRefusesDamagedEntries) {
  const std::string text = content(100000, 'd');
  const Item good = fileItem("good.txt", text);
  // The change is applied to a finished, valid item, so each case differs from a good entry only
  // in the fault its name gives.
  auto item = [&](const std::string &name, auto change) {
    Item i = fileItem(name, text);
    change(i);
    return i;
  };
  // Streams that do not inflate give code 8 with detail -3, even the shortened one that simply
  // runs out of input. Sizes that contradict the content, off by one in either direction or zero,
  // give code 3 from the extraction itself.
  const struct {
    Item item;
    int code;
    std::intptr_t detail;
    const char *operation;
  } cases[] = {
      {item("short-stream",
            [](Item &i) { i.stored.resize(i.stored.size() - 40), i.compressed -= 40, i.aligned -= 40; }),
       8, -3, "inflate"},
      {item("checksum", [](Item &i) { i.stored.back() ^= 0x10; }), 8, -3, "inflate"},
      {item("plain-flag-mixed-bytes", [](Item &i) { i.stored = encodeMixed(i.stored, i.compressed); }), 8, -3,
       "inflate"},
      {item("plain-flag-header-bytes", [](Item &i) { i.stored = encodeHeader(i.stored); }), 8, -3, "inflate"},
      {item("mixed-flag-plain-bytes", [](Item &i) { i.flags = 0x03; }), 8, -3, "inflate"},
      {item("real-size-too-large", [](Item &i) { i.real += 1; }), 3, 0, "grf_index_extract"},
      {item("real-size-too-small", [](Item &i) { i.real -= 1; }), 3, 0, "grf_index_extract"},
      {item("no-stream", [](Item &i) { i.compressed = 0; }), 3, 0, "grf_index_extract"},
      {item("no-stored-bytes", [](Item &i) { i.aligned = 0, i.writeData = false; }), 3, 0, "grf_index_extract"},
  };
  std::vector<Item> items;
  // Puts an intact entry behind each damaged one: case k lies at index 2k and its neighbour at 2k
  // + 1, which the loop below relies on.
  for (const auto &c : cases) {
    items.push_back(c.item);
    items.push_back(good);
  }
  archive = openBytes(buildArchive(items));
  ASSERT_TRUE(archive);
  for (std::uint32_t i = 0; i < items.size(); i += 2) {
    const auto &c = cases[i / 2];
    SCOPED_TRACE(c.item.name);
    Pieces pieces;
    GrfError error;
    EXPECT_EQ(extractToMemory(archive, i, pieces, error), 0);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.detail, c.detail);
    EXPECT_STREQ(error.operation, c.operation);
    // Pieces may reach the sink before the damage is found, so a caller has to discard them on
    // failure. Their total still stays within the stated size, for example 99999 bytes for the
    // entry whose real size is one too small.
    EXPECT_LE(pieces.content.size(), c.item.real);
    Pieces next;
    EXPECT_EQ(extractToMemory(archive, i + 1, next, error), 1) << grf_error_text(error);
    EXPECT_EQ(next.content, text);
  }
  EXPECT_STREQ(grf_error_text(GrfError{8, 0, "", "inflate", -3, 0}), "inflate: zlib data error.");
}

TEST_F(GrfArchiveTest, ExtractToArgumentsSinkAndShortFile) {
  Item empty = fileItem("empty.txt", "");
  empty.real = 0;
  archive = openBytes(buildArchive({fileItem("a.bin", noise(600000, 3)), dirItem("dir"), empty}));
  ASSERT_TRUE(archive);
  GrfError error;
  Pieces pieces;
  EXPECT_EQ(extractToMemory(nullptr, 0, pieces, error), 0);
  EXPECT_EQ(error.code, 1);
  // The archive has three entries, so 3 is the first index out of range.
  EXPECT_EQ(extractToMemory(archive, 3, pieces, error), 0);
  EXPECT_EQ(error.code, 6);
  // A directory cannot be streamed, although grf_index_get returns a placeholder text for one.
  EXPECT_EQ(extractToMemory(archive, 1, pieces, error), 0);
  EXPECT_EQ(error.code, 10);
  EXPECT_EQ(extractToMemory(archive, 2, pieces, error), 1) << "real size 0: nothing to hand over";
  // The same Pieces went through the failed calls above, so a count of 0 also proves that those
  // handed nothing over.
  EXPECT_EQ(pieces.count, 0u);

  // A sink that fails (a full disk) stops the extraction; its errno is kept.
  std::size_t calls = 0;
  EXPECT_EQ(grf_index_extract_to(
                archive, 0,
                [&](const std::uint8_t *, std::size_t) {
                  ++calls;
                  errno = ENOSPC;
                  return false;
                },
                &error),
            0);
  // 600000 bytes need at least three pieces, so a single call shows that the first refusal ended
  // the work.
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(error.saved_errno, ENOSPC);
  EXPECT_EQ(std::string(grf_error_text(error)), std::string("grf_index_extract: ") + std::strerror(ENOSPC));

  // The file lost its end after it was opened.
  ASSERT_EQ(::truncate("a.grf", 300000), 0);
  EXPECT_EQ(extractToMemory(archive, 0, pieces, error), 0);
  EXPECT_EQ(error.code, 3);
}

// A failed extraction leaves the target as it was and no temporary file; a
// good one replaces the target.
TEST_F(GrfArchiveTest, ExtractReplacesTheTargetOnlyWhenComplete) {
  Item damaged = fileItem("bad.txt", content(5000, 'b'));
  damaged.stored.resize(damaged.stored.size() - 40);
  // The sizes follow the cut, so the archive opens normally and the fault appears only while
  // inflating.
  damaged.compressed = damaged.aligned = static_cast<std::uint32_t>(damaged.stored.size());
  archive = openBytes(buildArchive({damaged, fileItem("good.txt", "good")}));
  ASSERT_TRUE(archive);
  testing_support::writeFile("out/target.txt", "old");
  GrfError error;
  EXPECT_EQ(grf_index_extract(archive, 0, "out\\target.txt", &error), 0);
  EXPECT_STREQ(grf_error_text(error), "inflate: zlib data error.");
  // The stream fails after extraction has begun, so this holds only because the target is not
  // written to directly.
  EXPECT_EQ(readFile("out/target.txt"), "old");
  EXPECT_EQ(grf_index_extract(archive, 1, "out\\target.txt", &error), 1) << grf_error_text(error);
  EXPECT_EQ(readFile("out/target.txt"), "good");
  EXPECT_EQ(grf_index_extract(archive, 1, "out\\new.txt", &error), 1);
  EXPECT_EQ(readFile("out/new.txt"), "good");
  std::vector<std::string> names;
  for (const auto &item : std::filesystem::directory_iterator("out"))
    names.push_back(item.path().filename().string());
  // Directory iteration has no fixed order. Any leftover temporary file would appear as a third
  // name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "target.txt"}));
}

// A pipe at the target (as /dev/null or /dev/stdout would be) receives the
// content and stays a pipe: nothing is renamed onto it.
TEST_F(GrfArchiveTest, ExtractToAPipeWritesThroughIt) {
  archive = openBytes(buildArchive({fileItem("good.txt", "good")}));
  ASSERT_TRUE(archive);
  ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  std::string received;
  // Opening a pipe blocks until its other end is opened too, so reading has to happen on a second
  // thread. The received text may be looked at only after join.
  std::thread reader([&] { received = readFile("pipe"); });
  GrfError error;
  EXPECT_EQ(grf_index_extract(archive, 0, "pipe", &error), 1) << grf_error_text(error);
  reader.join();
  EXPECT_EQ(received, "good");
  struct stat after {};
  // lstat looks at the name itself, so a link put in the pipe's place would not pass as a pipe.
  ASSERT_EQ(::lstat("pipe", &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  std::size_t entries = 0;
  for (const auto &item : std::filesystem::directory_iterator("."))
    entries += item.path().filename() != "pipe" && item.path().filename() != "a.grf";
  EXPECT_EQ(entries, 0u);
}

// On a full disk the write fails with the system's reason; the target keeps
// its old content and the partial file is gone.
TEST_F(GrfArchiveTest, ExtractOnAFullDisk) {
  ASSERT_EQ(::mkdir("small", 0755), 0);
  // Mounting needs privileges that many test environments lack, hence a skip rather than a
  // failure. The 64 KiB are far too few for the 300000 bytes to be extracted.
  if (::mount("tmpfs", "small", "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Created only after the mount succeeded, and run on any way out of the test, including a failed
  // ASSERT, before TearDown. MNT_DETACH lets the unmount go through even if something in the
  // folder is still open.
  struct Unmount {
    ~Unmount() { ::umount2("small", MNT_DETACH); }
  } unmount;
  // The archive itself is written outside the small file system, so only the output can run out of
  // space.
  archive = openBytes(buildArchive({fileItem("big.bin", noise(300000, 9))}));
  ASSERT_TRUE(archive);
  testing_support::writeFile("small/big.bin", "old");
  GrfError error;
  EXPECT_EQ(grf_index_extract(archive, 0, "small/big.bin", &error), 0);
  EXPECT_EQ(error.code, 7);
  // The built-in file writer names fwrite as the failing step, whereas a caller's own sink that
  // fails is reported under grf_index_extract.
  EXPECT_STREQ(error.operation, "fwrite");
  EXPECT_EQ(error.saved_errno, ENOSPC);
  EXPECT_EQ(readFile("small/big.bin"), "old");
  std::size_t files = 0;
  for (const auto &item : std::filesystem::directory_iterator("small"))
    files += item.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

} // namespace
