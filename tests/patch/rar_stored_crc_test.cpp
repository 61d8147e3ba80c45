// The CRC walk over stored RAR items, on real archives and copies of them
// with one bit flipped in a stored item's data.
#include "patch/rar_stored_crc.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using testing_support::fixturePath;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

using Result = StoredRarCrc::Result;

// FIXTURE with the lowest bit of the first byte of TEXT flipped (none: as is).
std::string flipped(const char *fixture, const std::string &text) {
  std::string bytes = readFile(fixturePath(std::string("rar/") + fixture));
  if (!text.empty()) bytes[bytes.find(text)] ^= 1;
  return bytes;
}

class RarStoredCrcTest : public testing_support::TempFolderTest {};

TEST_F(RarStoredCrcTest, FindsTheFirstStoredItemThatDoesNotMatchItsCrc) {
  struct Case {
    const char *what;
    std::string bytes;
    Result result;
    std::string item;
  } const cases[] = {
      {"RAR 4, stored", flipped("rar4-store-folders.rar", ""), Result::Good, ""},
      {"RAR 4, compressed (left to libarchive)", flipped("rar4-compressed-folders.rar", ""), Result::Good, ""},
      {"RAR 5, stored", flipped("rar5-store.rar", ""), Result::Good, ""},
      {"RAR 4, a flipped bit", readFile(fixturePath("rar/rar4-store-bitflip.rar")), Result::Mismatch,
       "testdir\\test.txt"},
      {"RAR 5, a flipped bit", flipped("rar5-store.rar", "proc pack_uue"), Result::Mismatch, "make_uue.tcl"},
      {"RAR 4, cut short", readFile(fixturePath("rar/rar4-truncated.rar")), Result::Unreadable, ""},
      // Found by fuzzing: the name's end wrapped round, and the walk read far past the header.
      {"RAR 5, a name size near 2^64", readFile(fixturePath("rar/rar5-name-size-near-2-64.rar")), Result::Unreadable,
       ""},
      {"no RAR archive", "this is a text page, not an archive\n", Result::Unreadable, ""},
      {"empty", "", Result::Unreadable, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("p.rar", c.bytes);
    const StoredRarCrc check = checkStoredRarItems(std::string("p.rar"));
    EXPECT_EQ(check.result, c.result) << check.reason;
    EXPECT_EQ(check.item, c.item);
    EXPECT_EQ(check.reason.empty(), c.result != Result::Unreadable);
  }
}

// The walk reads at offsets: the caller's descriptor stays where it was.
TEST_F(RarStoredCrcTest, DescriptorOffsetIsKept) {
  writeFile("p.rar", readFile(fixturePath("rar/rar5-store.rar")));
  const int fd = ::open("p.rar", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const platform::File file(fd);
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  EXPECT_EQ(checkStoredRarItems(file).result, Result::Good);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
}

} // namespace
