/*
 * Feeds small patch lists to the parser and compares what it accepts, what it hands on for each
 * entry and the exact text of each fault. The list tables go through parse(), whose handler turns
 * every accepted entry into one line of text, so that a row can state its whole result as strings.
 * Tests that look at further fields of an entry, or that stop the parse, call parsePatchList
 * directly. The mapping from kind token to patch kind is tested apart from any list, and the debug
 * copy is tested in a temporary folder because it writes a file.
 */
#include "patch/patch_list_parser.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"
#include "support/test_support.h"

#include <cerrno>
#include <filesystem>
#include <optional>

using namespace testing_support;

namespace {

struct Parsed {
  PatchListParseResult result;
  std::vector<std::string> lines; // "number kind path listPath" per accepted entry
};

// Runs the parser to the end of the list or to its first fault, since the handler here never asks
// it to stop. Entries numbered at or below STORED are read but not accepted, so the default of 0
// accepts every valid number.
Parsed parse(const std::string &text, std::uint32_t stored = 0, KindRule rule = KindRule::FldVfsGrf) {
  Parsed p;
  std::vector<PatchEntry> work;
  p.result = parsePatchList(text.data(), text.size(), stored, work, rule,
                            [&](std::uint32_t n, const PatchEntry &e, const std::string &listPath) {
                              // Both paths are written down because they differ: for a/b/c.rar the
                              // entry's path is c.rar, the part after the last forward slash,
                              // while the list path stays whole. Backslashes do not split the
                              // path.
                              p.lines.push_back(std::to_string(n) + " " + patchKindName(e.kind) + " " + e.path + " " +
                                                listPath);
                              return true;
                            });
  // An accepted entry must reach the work list as well as the handler. This holds after a fault
  // too, where the entries before it stay in the list.
  EXPECT_EQ(work.size(), p.lines.size());
  return p;
}

} // namespace

// A star at the end of the path turns the line into a delete instruction and is itself dropped, so
// old\data\* becomes FldDelete of old\data\. A token that is neither FLD nor VFS, such as XYZ,
// counts as GRF, and no blank is needed between the number and the kind, as in 12FLD.
TEST(PatchListParser, AcceptedEntries) {
  struct Case {
    // Reaches parse() as a C string, so only up to its first NUL. A list that really contains one
    // needs an explicit length, as in EmbeddedNulEndsTheText.
    const char *text;
    std::uint32_t stored;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 0, {}},
      {"# only comments\r\n// and blanks\n\n   \r/single slash comment", 0, {}},
      {"3 FLD a/b/c.rar // note", 0, {"3 Fld c.rar a/b/c.rar"}},
      {"7 fld old\\data\\*", 0, {"7 FldDelete old\\data\\ old\\data\\"}},
      {"9 GRF skip.txt*\n10 XYZ skip.txt*", 0, {"9 GrfDelete skip.txt skip.txt", "10 GrfDelete skip.txt skip.txt"}},
      {"12FLD x.rar", 0, {"12 Fld x.rar x.rar"}},
      {"1 VFS a.rar\n2 vFs b*\n3 grf c/d.grf\n", 0, {"1 Vfs a.rar a.rar", "2 VfsDelete b b", "3 Grf d.grf c/d.grf"}},
      // Lines at or below the stored number may repeat or run backwards.
      {"4 FLD a.rar\n2 FLD b.rar\n3 FLD c.rar\n6 FLD d.rar", 5, {"6 Fld d.rar d.rar"}},
      {"1 FLD a\n2 FLD b\n", 2, {}},
      // A kind token followed by blanks takes the next line's first field as its path.
      {"5 FLD   \nnext.rar rest", 0, {"5 Fld next.rar next.rar"}},
      {"5 FLD\tp.rar#comment", 0, {"5 Fld p.rar p.rar"}},
      {"6 F#X p.rar", 0, {"6 Grf p.rar p.rar"}},
      {"1 FLD *", 0, {"1 FldDelete  "}},
      {"1 FLD a/b/", 0, {"1 Fld  a/b/"}},
      {"1 FLD a.rar\0"
       "2 FLD b.rar",
       0,
       {"1 Fld a.rar a.rar"}},
      {"  \t1 FLD a.rar trailing words ignored\r\n2 FLD b.rar", 0, {"1 Fld a.rar a.rar", "2 Fld b.rar b.rar"}},
      // 0x85 is no whitespace here, so it belongs to the kind token.
      {"1\x85"
       "FLD a",
       0,
       {"1 Grf a a"}},
      {"4294967295 FLD max.rar", 0, {"4294967295 Fld max.rar max.rar"}},
  };
  for (const Case &c : cases) {
    const Parsed p = parse(c.text, c.stored);
    EXPECT_TRUE(p.result.ok) << c.text << ": " << p.result.faultMessage;
    EXPECT_EQ(p.lines, c.lines) << c.text;
    // A list can be valid and still have nothing to do: patches 1 and 2 with 2 stored give ok
    // without any accepted entry.
    EXPECT_EQ(p.result.anyAccepted, !c.lines.empty()) << c.text;
  }
}

TEST(PatchListParser, EmbeddedNulEndsTheText) {
  // The length is 12 bytes for the first line, 1 for the NUL and 11 for the second line. The NUL
  // is written with three octal digits so that the 2 after it stays a character of its own.
  const std::string text("1 FLD a.rar\n\0002 FLD b.rar", 24);
  EXPECT_EQ(parse(text).lines, std::vector<std::string>{"1 Fld a.rar a.rar"});
}

// With 8 stored, patch 8 is not newer and only 9 is accepted. When nothing is accepted the result
// is 0, not the stored number; 0 cannot be mistaken for a patch, because the parser refuses it as
// a number.
TEST(PatchListParser, LastAcceptedNumber) {
  const Parsed p = parse("3 FLD a\n8 FLD b\n9 FLD c", 8);
  EXPECT_EQ(p.result.lastAccepted, 9u);
  EXPECT_EQ(parse("3 FLD a", 8).result.lastAccepted, 0u);
}

TEST(PatchListParser, Faults) {
  // 601 characters, longer than what a fault quotes: the message keeps the first 511.
  const std::string longLine = "x" + std::string(600, 'y');
  struct Case {
    std::string text;
    // Zero is a fault even on a list whose other lines are all passed over, as the row with 9
    // stored shows. The order is checked from the first accepted entry on: with 5 stored, 4 after
    // 6 is a fault, although 4 before 6 would just be skipped.
    std::uint32_t stored;
    std::string message;
    // Entries above the faulty line have already gone to the handler when the fault is found, so a
    // caller must look at ok before it acts on them.
    size_t acceptedBefore;
  } cases[] = {
      {"FLD a.rar", 0, "Patch list parse error (expected non-zero patch number), around \"FLD a.rar\"", 0},
      {"1 FLD a\n  0 FLD b.rar\r\nnext", 9,
       "Patch list parse error (expected non-zero patch number), around \"0 FLD b.rar\"", 0},
      {longLine, 0,
       "Patch list parse error (expected non-zero patch number), around \"" + longLine.substr(0, 511) + "\"", 0},
      {"6 FLD a.rar\n4 FLD b.rar", 5,
       "Patch list parse error (expected ascending patch number after 6), around \"4 FLD b.rar\"", 1},
      {"6 FLD a.rar\n6 FLD b.rar", 0,
       "Patch list parse error (expected ascending patch number after 6), around \"6 FLD b.rar\"", 1},
      {"7", 0, "Patch list parse error, premature end of line after patch number 7", 0},
      {"7 \n\n ", 0, "Patch list parse error, premature end of line after patch number 7", 0},
      {"7 FLD\nx.rar", 0, "Patch list parse error (unexpected end of line after patch number), around \"FLD\"", 0},
      {"7 FLD", 0, "Patch list parse error (unexpected end of line after patch number), around \"FLD\"", 0},
      {"7 FLD  ", 0, "Patch list parse error, premature end of line for patch number 7, type FLD", 0},
      {"7 FLD // where is the path", 0,
       "Patch list parse error (unexpected end of line for patch number 7 after patch type, expected patch path)", 0},
      {"7 FLD #x", 0,
       "Patch list parse error (unexpected end of line for patch number 7 after patch type, expected patch path)", 0},
      // Digit runs beyond 32 bits are refused instead of wrapping to a small number.
      {"4294967296 FLD a.rar", 0,
       "Patch list parse error (expected non-zero patch number), around \"4294967296 FLD a.rar\"", 0},
      // Bytes from 0x80 up are neither whitespace nor digits.
      {"\xa0"
       "1 FLD a",
       0,
       "Patch list parse error (expected non-zero patch number), around \"\xa0"
       "1 FLD a\"",
       0},
  };
  // The kind must be followed by a blank on its own line. "7 FLD" with the line end right after it
  // is a fault, while the accepted list with blanks after FLD goes on to the next line for its
  // path.
  for (const Case &c : cases) {
    const Parsed p = parse(c.text, c.stored);
    EXPECT_FALSE(p.result.ok) << c.text;
    EXPECT_EQ(p.result.faultMessage, c.message) << c.text;
    EXPECT_EQ(p.lines.size(), c.acceptedBefore) << c.text;
  }
}

// Optional fields after the path: size= and sha256= are read, the rest of the
// line (other names, plain words, comments) is passed over as before.
TEST(PatchListParser, FieldsAfterThePath) {
  const std::string sha(64, 'a');
  const std::string sha2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    // Empty means that the line has no size field, which is different from size=0, a stated length
    // of nothing.
    std::optional<std::uint64_t> size;
    std::string sha256;
    std::string listPath;
    unsigned line;
  } cases[] = {
      {"3 FLD a/b/c.rar size=1048576 sha256=" + sha, 1048576, sha, "a/b/c.rar", 1},
      {"3 FLD c.rar sha256=" + sha2 + "	size=0 // note", 0, sha2, "c.rar", 1},
      {"3 FLD c.rar", std::nullopt, "", "c.rar", 1},
      // Names ignore case; unknown names and plain words are passed over.
      {"3 FLD c.rar SIZE=7 mirror=x note words=a=b", 7, "", "c.rar", 1},
      {"3 FLD c.rar size=18446744073709551615", 18446744073709551615ull, "", "c.rar", 1},
      // A comment ends the fields, and so does the line end.
      {"3 FLD c.rar size=5#sha256=zz\n", 5, "", "c.rar", 1},
      {"3 FLD c.rar // size=zz", std::nullopt, "", "c.rar", 1},
      {"# head\r\n\r\n\n2 FLD x*\r7 FLD d/e.rar size=9", 9, "", "d/e.rar", 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<PatchEntry> work;
    // The handler may be null; the entries are then found only in the work list.
    const auto r = parsePatchList(c.text.data(), c.text.size(), 0, work, KindRule::FldVfsGrf, nullptr);
    ASSERT_TRUE(r.ok) << r.faultMessage;
    ASSERT_FALSE(work.empty());
    // The last entry is the one under test: the final row has a delete instruction before it.
    const PatchEntry &e = work.back();
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.sha256, c.sha256);
    EXPECT_EQ(e.listPath, c.listPath);
    EXPECT_EQ(e.line, c.line);
  }
}

// A malformed field is refused rather than ignored. The size one above the 64-bit maximum does not
// wrap, upper-case digits are no valid checksum, and a field given twice is a fault even when both
// values are the same.
TEST(PatchListParser, MalformedFieldsAreFaults) {
  const std::string sha(64, 'a');
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"3 FLD c.rar size=12x",
       "Patch list parse error (malformed size, expected a number of bytes for patch number 3), around \"size=12x\""},
      {"3 FLD c.rar size=", "Patch list parse error (malformed size, expected a number of bytes for patch number 3), "
                            "around \"size=\""},
      {"3 FLD c.rar size=-1", "Patch list parse error (malformed size, expected a number of bytes for patch number "
                              "3), around \"size=-1\""},
      {"3 FLD c.rar size=18446744073709551616",
       "Patch list parse error (malformed size, expected a number of bytes for patch number 3), around "
       "\"size=18446744073709551616\""},
      {"3 FLD c.rar sha256=" + std::string(63, 'a'),
       "Patch list parse error (malformed sha256, expected 64 lowercase hexadecimal digits for patch number 3), "
       "around \"sha256=" +
           std::string(63, 'a') + "\""},
      {"3 FLD c.rar sha256=" + std::string(64, 'A'),
       "Patch list parse error (malformed sha256, expected 64 lowercase hexadecimal digits for patch number 3), "
       "around \"sha256=" +
           std::string(64, 'A') + "\""},
      {"3 FLD c.rar sha256=" + sha + "0",
       "Patch list parse error (malformed sha256, expected 64 lowercase hexadecimal digits for patch number 3), "
       "around \"sha256=" +
           sha + "0\""},
      {"3 FLD c.rar size=1 size=1", "Patch list parse error (size given twice for patch number 3), around \"size=1\""},
      // Checked on every line, also those the client has already applied.
      {"1 FLD old.rar sha256=x\n3 FLD c.rar",
       "Patch list parse error (malformed sha256, expected 64 lowercase hexadecimal digits for patch number 1), "
       "around \"sha256=x\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // With 2 stored, patch 3 is new and patch 1 in the last row is already applied; both must
    // fault. No line is recorded even for patch 3, so its fields are checked before the entry goes
    // to the handler.
    const Parsed p = parse(c.text, 2);
    EXPECT_FALSE(p.result.ok);
    EXPECT_EQ(p.result.faultMessage, c.message);
    EXPECT_TRUE(p.lines.empty());
  }
}

TEST(PatchListParser, KindRulesOfBothVariants) {
  struct Case {
    const char *token;
    bool instruction;
    // The expected kind under FldVfsGrf and under FldGrf. They differ only for VFS, which the
    // second rule does not know and so treats as GRF. The whole token has to match, regardless of
    // case: FLDX and FL are both GRF.
    PatchKind full, classic;
  } cases[] = {
      {"FLD", false, PatchKind::Fld, PatchKind::Fld},
      {"fLd", true, PatchKind::FldDelete, PatchKind::FldDelete},
      {"VFS", false, PatchKind::Vfs, PatchKind::Grf},
      {"vfs", true, PatchKind::VfsDelete, PatchKind::GrfDelete},
      {"GRF", false, PatchKind::Grf, PatchKind::Grf},
      {"FLDX", false, PatchKind::Grf, PatchKind::Grf},
      {"FL", true, PatchKind::GrfDelete, PatchKind::GrfDelete},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(patchKindFor(c.token, c.instruction, KindRule::FldVfsGrf), c.full) << c.token;
    EXPECT_EQ(patchKindFor(c.token, c.instruction, KindRule::FldGrf), c.classic) << c.token;
  }
  EXPECT_EQ(kindRuleFor(Variant::Classic), KindRule::FldGrf);
  EXPECT_EQ(kindRuleFor(Variant::Pelora), KindRule::FldVfsGrf);
}

// A handler that returns false ends the parse without a fault: ok stays true and stoppedByHandler
// tells the two ends apart. The entry it was called with is already in the work list, hence a size
// of 1.
TEST(PatchListParser, HandlerCanEndTheParse) {
  std::vector<PatchEntry> work;
  const std::string text = "1 FLD a.rar\n2 FLD b.rar\n";
  int calls = 0;
  const PatchListParseResult r = parsePatchList(text.data(), text.size(), 0, work, KindRule::FldVfsGrf,
                                                [&](std::uint32_t, const PatchEntry &, const std::string &) {
                                                  ++calls;
                                                  return false;
                                                });
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.stoppedByHandler);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(work.size(), 1u);
}

class DebugCopyTest : public TempFolderTest {};

TEST_F(DebugCopyTest, WritesExactlyTheBytesGiven) {
  // Nine bytes are the seven of "1 FLD a", the NUL and the j. The length decides what is written;
  // the NUL does not end the copy.
  writePatchListDebugCopy(platform::GuardedFolder::current(), "1 FLD a\0junk", 9);
  EXPECT_EQ(readFile("tmp.nc"), std::string("1 FLD a\0j", 9));
  EXPECT_TRUE(front.messageBoxes().empty());
}

TEST_F(DebugCopyTest, CreateFailureIsReportedAndNotFatal) {
  // A folder with the file's name makes the create fail with EISDIR. The call must still return,
  // leaving one message box behind.
  std::filesystem::create_directory("tmp.nc");
  writePatchListDebugCopy(platform::GuardedFolder::current(), "x", 1);
  ASSERT_EQ(front.messageBoxes().size(), 1u);
  // The number is the system's own for the failure: errno 21 here, the
  // Win32 code on Windows.
  EXPECT_EQ(front.messageBoxes()[0].text, "Failed to create debug file: tmp.nc (GetLastError: " +
                                              std::to_string(platform::systemErrorNumber(EISDIR)) +
                                              ")\nIs a directory: " + platform::currentFolder() + "/tmp.nc");
}
