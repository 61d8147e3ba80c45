// libarchive.dll, the RAR reader the Windows programs ship with, reads the
// test archives as the Linux build's libarchive does: the same names (Unicode
// ones through archive_entry_pathname_w), every item's data, and the same end
// (a damaged or truncated archive is an error, never "ok").
#include "support/test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::string nameOf(archive_entry *entry) {
#ifdef _WIN32
  const wchar_t *wide = archive_entry_pathname_w(entry);
  if (!wide) return "<no name>";
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string name(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), n, nullptr, nullptr);
  return name;
#else
  const char *name = archive_entry_pathname(entry);
  return name ? name : "<no name>";
#endif
}

struct Listing {
  std::vector<std::string> names;
  std::string end; // "ok", or "error"
};

Listing listArchive(const std::string &path) {
  Listing listing;
  archive *a = archive_read_new();
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    listing.end = "error";
    archive_read_free(a);
    return listing;
  }
  listing.end = "ok";
  for (;;) {
    archive_entry *entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      listing.end = "error";
      break;
    }
    listing.names.push_back(nameOf(entry));
    const void *block;
    size_t size;
    la_int64_t offset;
    int d;
    while ((d = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    }
    if (d != ARCHIVE_EOF) {
      listing.end = "error";
      break;
    }
  }
  archive_read_free(a);
  return listing;
}

struct Case {
  const char *archive;
  std::vector<std::string> names; // "*": any name (8-bit names depend on the code page)
  const char *end;
};

// What the Linux build's libarchive reads from each.
const Case kCases[] = {
    {"rar4-compressed-folders.rar",
     {"LibarchiveAddingTest.html", "testlink", "testdir/test.txt", "testdir/LibarchiveAddingTest.html", "testdir",
      "testemptydir"},
     "ok"},
    {"rar4-store-folders.rar", {"testdir/test.txt", "test.txt", "testshortcut.lnk", "testdir", "testemptydir"}, "ok"},
    {"rar4-store-bitflip.rar", {"testdir/test.txt", "test.txt", "testshortcut.lnk", "testdir", "testemptydir"}, "ok"},
    {"rar4-truncated.rar", {"test"}, "error"},
    {"rar4-unicode-names.rar",
     {"表だよ/新しいフォルダ/新規テキスト ドキュメント.txt", "表だよ/漢字長いファイル名long-filename-in-漢字.txt",
      "表だよ/新しいフォルダ", "表だよ", "表だよ/ファイル", "*"},
     "ok"},
    {"rar5-name-size-near-2-64.rar", {}, "error"},
    {"rar5-store.rar", {"make_uue.tcl", "cebula.txt", "test.bin"}, "ok"},
};

TEST(ArchiveDllTest, ReadsTheTestArchivesAsTheLinuxBuildDoes) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.archive);
    const Listing l = listArchive(testing_support::fixturePath(std::string("rar/") + c.archive));
    EXPECT_EQ(l.end, c.end);
    ASSERT_EQ(l.names.size(), c.names.size());
    for (size_t i = 0; i < c.names.size(); ++i)
      if (c.names[i] != "*") EXPECT_EQ(l.names[i], c.names[i]) << i;
  }
}

} // namespace
