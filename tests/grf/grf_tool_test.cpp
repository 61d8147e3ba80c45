/*
 * Runs the pelora-grf program as a child process on archives built by the test and checks its exit
 * status, its two output streams and the files it leaves. The cases cover list, extract, merge and
 * pack, and use extract to read back what merge and pack wrote. The exit status is 0 for success,
 * 1 when the work or part of it failed, and 2 for a command line the tool does not accept.
 */
#include "grf_builder.h"
#include "platform/file_ops.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace grf_test;
using namespace testing_support;

namespace {

class GrfToolTest : public TempFolderTest {
protected:
  // Takes the arguments by value because the program's path is inserted in front of them.
  CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), binPath("pelora-grf"));
    return runCommand(args);
  }
};

TEST_F(GrfToolTest, ListsPlainAndJson) {
  Item a = fileItem("data\\a.txt", "alpha", 0x200, 0x01, 2);
  writeFile("p.grf", buildArchive({a, dirItem("data"), fileItem("caf\xE9\"q\".txt", "x", 0x200, 0x03)}));
  CommandResult r = tool({"list", "p.grf"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The columns are flags, compressed size, aligned size, real size, position and name. The first
  // entry's data starts at 46 and takes 13 bytes plus 2 of padding, so the next position is 46 +
  // 15 = 61. The folder has no data, so the file after it is at 61 too.
  EXPECT_EQ(r.out, "version 0x200, 3 entries\n"
                   "0x01\t13\t15\t5\t46\tdata\\a.txt\n"
                   "0x00\t0\t0\t0\t61\tdata\n"
                   "0x03\t9\t9\t1\t61\tcaf\xE9\"q\".txt\n");
  r = tool({"list", "--json", "p.grf"});
  EXPECT_EQ(r.status, 0) << r.err;
  // JSON gives the numbers in decimal, so 0x200 becomes 512. The plain list passes the name's byte
  // E9 through unchanged, while here it becomes the UTF-8 pair C3 A9, and quotes and backslashes
  // are escaped.
  EXPECT_EQ(r.out, "{\"version\": 512, \"entries\": [\n"
                   "  {\"name\": \"data\\\\a.txt\", \"flags\": 1, \"compressed_size\": 13, \"aligned_size\": 15, "
                   "\"real_size\": 5, \"position\": 46},\n"
                   "  {\"name\": \"data\", \"flags\": 0, \"compressed_size\": 0, \"aligned_size\": 0, "
                   "\"real_size\": 0, \"position\": 61},\n"
                   "  {\"name\": \"caf\xC3\xA9\\\"q\\\".txt\", \"flags\": 3, \"compressed_size\": 9, "
                   "\"aligned_size\": 9, \"real_size\": 1, \"position\": 61}\n"
                   "]}\n");
  writeFile("empty.grf", buildArchive({}));
  r = tool({"list", "--json", "empty.grf"});
  EXPECT_EQ(r.out, "{\"version\": 512, \"entries\": []}\n");
}

// A listing longer than the tool's output buffer comes out whole and in
// order; one that cannot be written fails.
TEST_F(GrfToolTest, LongListAndAFullDisk) {
  std::vector<Item> items;
  std::string expected = "version 0x200, 25000 entries\n";
  for (int i = 0; i < 25000; ++i) {
    char name[240];
    // The name is 5 + 200 = 205 characters and fits the buffer. Its list line has 14 characters
    // before it and a newline after it, 220 in all, so 25000 lines give 5,500,000 bytes, above the
    // 4 MiB checked below.
    std::snprintf(name, sizeof name, "data\\%0200d", i);
    items.push_back(dirItem(name));
    expected += std::string("0x00\t0\t0\t0\t46\t") + name + "\n";
  }
  writeFile("long.grf", buildArchive(items));
  const CommandResult r = tool({"list", "long.grf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(r.out.size(), 4u << 20);
  // Compared inside EXPECT_TRUE so that a mismatch prints 300 characters rather than two texts of
  // several megabytes.
  EXPECT_TRUE(r.out == expected) << r.out.substr(0, 300);

#ifndef _WIN32
  // A full disk as Linux gives one (/dev/full); Windows has no such device.
  const CommandResult full =
      runCommand({"/bin/sh", "-c", "exec \"$0\" list long.grf >/dev/full", binPath("pelora-grf")});
  // The shell receives the program's path as $0, so the path needs no quoting inside the script,
  // and exec makes the status the tool's own.
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "pelora-grf: cannot write the list: No space left on device\n");
#endif
}

TEST_F(GrfToolTest, FailuresPrintTheErrorText) {
  // The text is 53 bytes, more than the 46 that precede the first entry's data, so it is refused
  // for its content and not for being short.
  writeFile("bad.grf", "this is no archive but it is long enough for a header");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"list", "bad.grf"}, "pelora-grf: cannot read bad.grf: grf_callback_open: Not a valid archive.\n"},
      {{"list", "--json", "missing.grf"}, "pelora-grf: cannot read missing.grf: No such file or directory\n"},
      {{"extract", "bad.grf", "out"}, "pelora-grf: cannot read bad.grf: grf_callback_open: Not a valid archive.\n"},
      {{"merge", "out.grf", "bad.grf"},
       "pelora-grf: cannot read bad.grf: grf_callback_open: Not a valid archive.\npelora-grf: bad.grf was not merged, "
       "out.grf not written\n"},
  };
  for (const auto &c : cases) {
    const CommandResult r = tool(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // The failed merge must not leave an output file, not even an empty one.
  EXPECT_FALSE(platform::pathExists("out.grf"));
  EXPECT_EQ(tool({"list"}).status, 2);
  EXPECT_EQ(tool({"frobnicate", "x"}).status, 2);
}

TEST_F(GrfToolTest, ExtractRefusesClimbingNames) {
  ArchiveOptions v101;
  v101.version = 0x101;
  // The version is given to the file items as well as to the archive, so that both are built for
  // 0x101.
  writeFile("p.grf", buildArchive({fileItem("data\\sub\\a.txt", "alpha", 0x101), dirItem("data\\empty"),
                                   fileItem("..\\evil.txt", "evil", 0x101)},
                                  v101));
  const CommandResult r = tool({"extract", "p.grf", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelora-grf: ..\\evil.txt: refused, the name leaves out\n");
  // The count covers written files only: neither the created folder nor the refused entry is in
  // it. One refused name makes the status 1 but does not stop the others.
  EXPECT_EQ(r.out, "1 files extracted to out\n");
  EXPECT_EQ(readFile("out/data/sub/a.txt"), "alpha");
  EXPECT_TRUE(platform::isFolder("out/data/empty"));
  // From out, the refused name would have led here, one folder up.
  EXPECT_FALSE(platform::pathExists("evil.txt"));
}

TEST_F(GrfToolTest, MergeAndPackRoundTrip) {
  writeFile("p1.grf", buildArchive({fileItem("a.txt", "one"), fileItem("b.txt", "bee")}));
  ArchiveOptions v100;
  v100.version = 0x100;
  writeFile("p2.grf", buildArchive({fileItem("a.txt", "two", 0x100)}, v100));
  CommandResult r = tool({"merge", "m.grf", "p1.grf", "p2.grf"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool({"extract", "m.grf", "m"});
  // Both inputs hold a.txt and the later one wins, even though the archives have different
  // versions.
  EXPECT_EQ(readFile("m/a.txt"), "two");
  EXPECT_EQ(readFile("m/b.txt"), "bee");

  // Merging into one of the inputs works: the output is written beside it first.
  r = tool({"merge", "p1.grf", "p1.grf", "p2.grf"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same inputs in the same order give the same bytes, so p1.grf was still read in its old
  // state while it was also the output.
  EXPECT_EQ(readFile("p1.grf"), readFile("m.grf"));

  writeFile("tree/data/x.bin", std::string(100000, 'x'));
  writeFile("tree/top.txt", "top");
  writeFile("tree/empty.txt", "");
  r = tool({"pack", "tree", "packed.grf"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool({"list", "packed.grf"});
  // Three files give three entries; the folder data gets none of its own. The compared header line
  // is exactly 25 characters long.
  EXPECT_EQ(r.out.substr(0, 25), "version 0x200, 3 entries\n");
  // The path separator becomes a backslash in the archive, and extracting turns it back into a
  // folder.
  EXPECT_NE(r.out.find("\tdata\\x.bin\n"), std::string::npos);
  r = tool({"extract", "packed.grf", "back"});
  EXPECT_EQ(readFile("back/data/x.bin"), std::string(100000, 'x'));
  EXPECT_EQ(readFile("back/top.txt"), "top");
  EXPECT_EQ(readFile("back/empty.txt"), "");
  EXPECT_FALSE(platform::pathExists("packed.grf.partial"));

  r = tool({"pack", "no-such-folder", "x.grf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelora-grf: no-such-folder is not a folder\n");
}

// A damaged entry is not written; the others are, and the exit status says
// that something failed.
TEST_F(GrfToolTest, ExtractReportsDamagedEntries) {
  Item shortStream = fileItem("short.txt", std::string(100000, 's'));
  // Deflate shrinks data by about 1032 to 1 at best, so 100000 bytes leave at least 97 and cutting
  // 40 is possible. Both sizes are then set to the new length, so the entry agrees with its data
  // and only the stream itself ends early.
  shortStream.stored.resize(shortStream.stored.size() - 40);
  shortStream.compressed = shortStream.aligned = static_cast<std::uint32_t>(shortStream.stored.size());
  Item encoded = fileItem("encoded.txt", "these bytes are stored encoded, flagged plain");
  // The flags stay those of a plain file, so the tool inflates the bytes without decoding them
  // first.
  encoded.stored = encodeMixed(encoded.stored, encoded.compressed);
  Item oversized = fileItem("oversized.txt", "abc");
  // The stream is intact but yields 3 bytes where the entry promises 4, so the error is a size
  // mismatch and not a zlib one.
  oversized.real = 4;
  // The intact entry comes last, so finding it extracted shows that none of the three errors ended
  // the run.
  writeFile("p.grf", buildArchive({shortStream, encoded, oversized, fileItem("ok.txt", "fine")}));
  const CommandResult r = tool({"extract", "p.grf", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelora-grf: short.txt: inflate: zlib data error.\n"
                   "pelora-grf: encoded.txt: inflate: zlib data error.\n"
                   "pelora-grf: oversized.txt: grf_index_extract: The archive appears to be corrupted.\n");
  EXPECT_EQ(r.out, "1 files extracted to out\n");
  EXPECT_EQ(readFile("out/ok.txt"), "fine");
  for (const char *name : {"out/short.txt", "out/encoded.txt", "out/oversized.txt"})
    EXPECT_FALSE(platform::pathExists(name)) << name;
}

} // namespace
