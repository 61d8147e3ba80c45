// pelora-patchlist check: the launcher's parse, the findings that catch lost
// updates, and with --patches the patches themselves.
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

using ::testing::HasSubstr;
using namespace testing_support;

namespace {

// Prepends the program path and the check subcommand, so callers pass just the options and the
// list. With no arguments at all it runs the bare subcommand, which UsageErrors relies on.
// Anything meant for the program itself, such as --help, has to go through runCommand directly.
CommandResult check(std::vector<std::string> args) {
  args.insert(args.begin(), {binPath("pelora-patchlist"), "check"});
  return runCommand(args);
}

// Tests on this fixture write their files under relative names and hand the same names to the
// tool. The tool quotes the list's name as it was given, so the expected messages begin with
// "list.txt" and not with a full path.
class PatchlistCheck : public TempFolderTest {};

// A RAR 4 archive with the header flags of every block of type TYPE or'ed
// with FLAGS (from the Nth such block on), the header CRCs made right again,
// so the archive differs from a real one only in what the flags say.
std::string withRar4Flags(std::string rar, std::uint8_t type, std::uint16_t flags, int fromNth = 1) {
  // A RAR 4 archive starts with a 7-byte marker, so the first block header sits at offset 7.
  std::size_t at = 7;
  int seen = 0;
  // The fixed part of a block header is 7 bytes: CRC (2), type (1), flags (2) and header size (2).
  // The walk ends once fewer bytes than that remain.
  while (at + 7 <= rar.size()) {
    auto u16 = [&](std::size_t i) {
      // The bytes are little-endian: 34 12 reads as 0x1234. The casts to unsigned char keep a byte
      // above 0x7F from being sign-extended and spilling ones into the upper half.
      return static_cast<std::uint16_t>(static_cast<unsigned char>(rar[i]) | static_cast<unsigned char>(rar[i + 1])
                                                                                 << 8);
    };
    std::uint16_t blockFlags = u16(at + 3);
    const std::uint16_t size = u16(at + 5);
    // Flag 0x8000 says that a 4-byte length of the data behind the header follows the fixed part.
    // Without it the length stays 0 and the step to the next block is the header size alone. The
    // memcpy takes the bytes in host order, so this expects a little-endian machine, but it needs
    // no alignment.
    std::uint32_t add = 0;
    if (blockFlags & 0x8000) std::memcpy(&add, rar.data() + at + 7, 4);
    // The type is tested first, so seen counts matching blocks only. With fromNth 2 the first
    // match brings seen to 1 and is left as it is; the second brings it to 2 and is changed, as
    // are the ones after it.
    if (static_cast<std::uint8_t>(rar[at + 2]) == type && ++seen >= fromNth) {
      blockFlags |= flags;
      rar[at + 3] = static_cast<char>(blockFlags & 0xFF);
      rar[at + 4] = static_cast<char>(blockFlags >> 8);
      // The header CRC is the low half of a CRC-32 over the header from its type byte on, which
      // leaves out the two CRC bytes and gives the size - 2. The new flags must already be in the
      // buffer here, or the sum would cover the old ones and a reader would report a broken header
      // instead of acting on the flags.
      const std::uint16_t crc = static_cast<std::uint16_t>(
          crc32(0, reinterpret_cast<const Bytef *>(rar.data() + at + 2), static_cast<uInt>(size - 2)) & 0xFFFF);
      rar[at] = static_cast<char>(crc & 0xFF);
      rar[at + 1] = static_cast<char>(crc >> 8);
    }
    // Header and data are skipped together, so packed bytes are never taken for a header. The edit
    // changes no length, so the values read before it still hold.
    at += size + add;
  }
  return rar;
}

// Hashes with the system's sha256sum, so expected values don't come from the code under test. The
// output starts with 64 hex digits, followed by the file name. If the command prints nothing, the
// result is an empty string.
std::string sha256Of(const std::string &path) {
  const CommandResult r = runCommand({"/usr/bin/sha256sum", path});
  return r.out.substr(0, 64);
}

} // namespace

// Entries go to standard output and the summary to standard error, so a script can read the first
// alone. The last two columns are the local name and the path in the list: they differ for
// client/base.rar, saved as base.rar, and agree for the two deletions. Comparing all of standard
// error also proves that this list gives no finding.
TEST(PatchlistTool, PrintsEveryAcceptedEntry) {
  const CommandResult r = check({fixturePath("patchlist/good-list.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\tFld\tbase.rar\tclient/base.rar\n"
                   "2\tGrf\tsprites.grf\tdata/sprites.grf\n"
                   "3\tFldDelete\told\\data\\\told\\data\\\n"
                   "4\tVfs\tstb.rar\tstb.rar\n"
                   "5\tGrfDelete\tdata\\sprite\\x.spr\tdata\\sprite\\x.spr\n");
  EXPECT_EQ(r.err, fixturePath("patchlist/good-list.txt") + ": 5 entries, 0 errors, 0 warnings\n");
}

// Runs on the same list as the test above. A stored number of 3 leaves out patches 1 to 3, and the
// Classic rules turn patch 4 from Vfs into Grf.
TEST(PatchlistTool, ClassicRulesAndStoredNumber) {
  const CommandResult r = check({"--classic", "--stored", "3", fixturePath("patchlist/good-list.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4\tGrf\tstb.rar\tstb.rar\n"
                   "5\tGrfDelete\tdata\\sprite\\x.spr\tdata\\sprite\\x.spr\n");
  // The 5 is the line in the file, not the patch number, which is 4.
  EXPECT_THAT(r.err, HasSubstr(":5: warning: the Classic build knows no VFS kind and reads it as GRF\n"));
}

TEST(PatchlistTool, ParseFaultIsAnErrorWithTheLaunchersMessageAndItsLine) {
  const std::string list = fixturePath("patchlist/repeated-number.txt");
  const CommandResult r = check({list});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err,
      list + ":3: error: Patch list parse error (expected ascending patch number after 2), around \"2 FLD c.rar\"\n" +
          list + ": 2 entries, 1 error, 0 warnings\n");
}

// Only the exit status is compared, so these cases show that the call is refused, not for which
// reason. Status 2 is also what a list with errors gives.
TEST(PatchlistTool, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--stored"}, 2},
      {{"--stored", "-1", "x"}, 2},
      {{"/nonexistent/list.txt"}, 2},
      {{"--write-checksums", "x"}, 2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(check(c.args).status, c.status);
  // Called without check(), which would put the subcommand in front of --help. Help that was asked
  // for goes to standard output with status 0, unlike the refusals above.
  const CommandResult help = runCommand({binPath("pelora-patchlist"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: pelora-patchlist check"), std::string::npos);
}

// One mistake per list, the exact finding it gives, the exit status without
// and with --strict.
TEST_F(PatchlistCheck, EachMistakeGivesItsFinding) {
  const struct {
    const char *what;
    // The long-path case is built to a known length: "/downloads/" has 11 characters, the folder
    // 245 and "/a.rar" 6, which makes the 262 in its message and is 3 over the 259 limit.
    std::string list;
    // The complete text in order, each finding ending in its own newline, and empty for a clean
    // list. One line of a list may give several findings, as the name with a space does.
    std::string findings;
    const char *summary;
    // Warnings alone give 0, or 1 with --strict. An error gives 2 either way, so --strict never
    // lowers or changes the status of a faulty list.
    int status, strictStatus;
  } cases[] = {
      {"clean", "# header\n1 FLD a.rar\n2 GRF b.grf\n3 fld old\\*\n", "", "3 entries, 0 errors, 0 warnings", 0, 0},
      {"extension after the first dot", "1 FLD client.v2.rar\n",
       "list.txt:1: warning: the launcher takes the extension of 'client.v2.rar' after its first dot ('v2.rar'), "
       "which is not rar, grf or gpf, so the patch is downloaded and then skipped\n",
       "1 entry, 0 errors, 1 warning", 0, 1},
      {"no extension", "1 GRF sprites\n",
       "list.txt:1: warning: 'sprites' has no extension; the launcher downloads it and then skips it\n",
       "1 entry, 0 errors, 1 warning", 0, 1},
      {"misspelt kind", "1 FLD a.rar\n2 FDL b.rar\n",
       "list.txt:2: warning: kind 'FDL' is not FLD, VFS or GRF; the launcher reads it as GRF\n",
       "2 entries, 0 errors, 1 warning", 0, 1},
      {"GRF archive sent as VFS", "1 VFS b.grf\n",
       "list.txt:1: warning: a GRF archive sent as VFS is not applied; use the GRF kind to merge it\n",
       "1 entry, 0 errors, 1 warning", 0, 1},
      {"space in the name", "1 FLD my patch.rar\n",
       "list.txt:1: warning: 'my' has no extension; the launcher downloads it and then skips it\n"
       "list.txt:1: warning: the launcher ignores 'patch.rar' after the path; a path ends at the first space\n",
       "1 entry, 0 errors, 2 warnings", 0, 1},
      {"comment marker in the name", "1 FLD a.rar\n2 FLD b#2.rar\n",
       "list.txt:2: warning: 'b' has no extension; the launcher downloads it and then skips it\n"
       "list.txt:2: warning: the path ends at '#', which starts a comment; the launcher reads the path 'b'\n",
       "2 entries, 0 errors, 2 warnings", 0, 1},
      {"request path too long for older launchers", "1 FLD " + std::string(245, 'd') + "/a.rar\n",
       "list.txt:1: warning: the request path /downloads/... has 262 characters; this launcher asks for it, "
       "launchers held to 259 characters cannot\n",
       "1 entry, 0 errors, 1 warning", 0, 1},
      {"misspelt field", "1 FLD a.rar sha265=00\n", "list.txt:1: warning: unknown field 'sha265' is ignored\n",
       "1 entry, 0 errors, 1 warning", 0, 1},
      {"byte order mark", "\xEF\xBB\xBF# list\n1 FLD a.rar\n",
       "list.txt:1: error: the list starts with a UTF-8 byte order mark (the bytes EF BB BF), which the launcher "
       "reads as text and fails on; save the list without it\n",
       "1 entry, 1 error, 0 warnings", 2, 2},
      {"duplicate local name", "1 FLD a/data.rar\n# later\n3 GRF b/DATA.rar\n",
       "list.txt:3: error: the local name 'DATA.rar' is already used on line 1 (a/data.rar); the launcher refuses "
       "the second\n",
       "2 entries, 1 error, 0 warnings", 2, 2},
      {"reserved name", "1 FLD up/patcher.file\n",
       "list.txt:1: warning: the launcher takes the extension of 'patcher.file' after its first dot ('file'), which "
       "is not rar, grf or gpf, so the patch is downloaded and then skipped\n"
       "list.txt:1: error: the local name 'patcher.file' is the record of the last patch applied, which the "
       "launcher refuses to download over\n",
       "1 entry, 1 error, 1 warning", 2, 2},
      {"parse fault after comments", "# a\n\n1 FLD a.rar\n// b\n2\n",
       "list.txt:5: error: Patch list parse error, premature end of line after patch number 2\n",
       "1 entry, 1 error, 0 warnings", 2, 2},
      {"malformed field", "1 FLD a.rar\n2 FLD b.rar size=12x\n",
       "list.txt:2: error: Patch list parse error (malformed size, expected a number of bytes for patch number 2), "
       "around \"size=12x\"\n",
       "1 entry, 1 error, 0 warnings", 2, 2},
  };
  for (const auto &c : cases) {
    writeFile("list.txt", c.list);
    const CommandResult r = check({"list.txt"});
    // Equality rather than a substring match, so an additional or reordered finding fails the case
    // too.
    EXPECT_EQ(r.err, c.findings + "list.txt: " + c.summary + "\n") << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(check({"--strict", "list.txt"}).status, c.strictStatus) << c.what;
  }
}

// With --json the findings move into the object on standard output, and standard error stays
// empty. The quote in the file name checks the escaping, and the misspelt kind shows that an entry
// carries the kind the launcher reads (Grf) while the finding quotes the word as written. The
// entry has a size but no sha256 member, as the list gives none.
TEST_F(PatchlistCheck, JsonHoldsEntriesAndFindings) {
  writeFile("list.txt", "1 FDL a\"b.rar size=3\n");
  const CommandResult r = check({"--json", "list.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\"file\":\"list.txt\",\"entries\":[{\"number\":1,\"kind\":\"Grf\",\"path\":\"a\\\"b.rar\","
                   "\"listPath\":\"a\\\"b.rar\",\"line\":1,\"size\":3}],\"findings\":[{\"line\":1,\"severity\":"
                   "\"warning\",\"text\":\"kind 'FDL' is not FLD, VFS or GRF; the launcher reads it as GRF\"}]}\n");
}

// The patch folder: real archives, the ones libarchive cannot read, a damaged
// GRF, a missing file, wrong checksum fields.
TEST_F(PatchlistCheck, PatchesAreCheckedWithTheLaunchersReaders) {
  // mkdir makes one level at a time, so the parent has to come first.
  ASSERT_EQ(::mkdir("srv", 0755), 0);
  ASSERT_EQ(::mkdir("srv/data", 0755), 0);
  const std::string rar4 = readFile(fixturePath("rar/rar4-compressed-folders.rar"));
  writeFile("srv/data/good.rar", rar4);
  writeFile("srv/good5.rar", readFile(fixturePath("rar/rar5-store.rar")));
  // Main header "solid", later files "solid continuation".
  writeFile("srv/solid.rar", withRar4Flags(withRar4Flags(rar4, 0x73, 0x0008), 0x74, 0x0010, 2));
  // Flag 0x0004 on a file header means encrypted. The data itself is unchanged, so the error
  // expected below comes from the header's word alone.
  writeFile("srv/locked.rar", withRar4Flags(rar4, 0x74, 0x0004));
  writeFile("srv/cut.rar", readFile(fixturePath("rar/rar4-truncated.rar")));
  // One byte of a stored item changed: libarchive unpacks it as it is.
  for (const auto &[name, fixture, text] : {std::tuple{"crc4.rar", "rar/rar4-store-folders.rar", "test text file"},
                                            std::tuple{"crc5.rar", "rar/rar5-store.rar", "proc pack_uue"}}) {
    // Both fixtures hold the item uncompressed, so its text can be found in the archive as it is.
    // Flipping 0x20 changes the case of one letter ('t' 0x74 becomes 'T' 0x54) and keeps every
    // length and header intact, so nothing but the item's own CRC can reveal the damage.
    std::string rar = readFile(fixturePath(fixture));
    rar[rar.find(text)] ^= 0x20;
    writeFile(std::string("srv/") + name, rar);
  }
  ASSERT_EQ(::mkdir("pack", 0755), 0);
  // A long run of one letter compresses well, so the entry is stored as a zlib stream, and a
  // changed byte inside it makes inflate fail.
  writeFile("pack/a.txt", std::string(4000, 'a'));
  ASSERT_EQ(runCommand({binPath("pelora-grf"), "pack", "pack", "srv/good.grf"}).status, 0);
  std::string grf = readFile("srv/good.grf");
  // The stored bytes of the one entry start right after the 46-byte header.
  grf[46 + 4] ^= 0x5A;
  writeFile("srv/bad.grf", grf);
  const std::string goodSha = sha256Of("srv/good.grf");
  const std::string goodSize = std::to_string(readFile("srv/good.grf").size());

  writeFile("list.txt", "1 FLD data/good.rar\n"
                        "2 FLD good5.rar\n"
                        "3 GRF good.grf size=" +
                            goodSize + " sha256=" + goodSha +
                            "\n"
                            "4 FLD solid.rar\n"
                            "5 FLD locked.rar\n"
                            "6 FLD cut.rar\n"
                            "7 GRF bad.grf size=1 sha256=" +
                            std::string(64, '0') +
                            "\n"
                            "8 FLD missing.rar\n"
                            "9 FLD ../up.rar\n"
                            "10 FLD old\\*\n"
                            "11 FLD crc4.rar\n"
                            "12 FLD crc5.rar\n");
  const CommandResult r = check({"--patches", "srv", "list.txt"});
  EXPECT_EQ(r.status, 2);
  const std::string noFields = "warning: no size= or sha256= field, so a damaged download goes unnoticed (add "
                               "them with --write-checksums)\n";
  const std::string bad = std::to_string(grf.size());
  EXPECT_EQ(r.err,
            "list.txt:1: " + noFields + "list.txt:2: " + noFields + "list.txt:4: " + noFields +
                "list.txt:4: error: the launcher cannot read 'solid.rar': a solid RAR 4 archive, which Debian's "
                "libarchive cannot unpack (make it non-solid, or send a GRF patch) (RAR solid archive support "
                "unavailable.)\n"
                "list.txt:5: " +
                noFields +
                "list.txt:5: error: the launcher cannot read 'locked.rar': the item LibarchiveAddingTest.html is "
                "encrypted, which libarchive cannot decrypt\n"
                "list.txt:6: " +
                noFields + "list.txt:6: error: the launcher cannot read 'cut.rar': damaged (" +
                "test: Bad RAR file data)\n"
                "list.txt:7: error: size=1 but 'bad.grf' has " +
                bad +
                " bytes\n"
                "list.txt:7: error: sha256= does not match 'bad.grf' (its SHA-256 is " +
                sha256Of("srv/bad.grf") +
                ")\n"
                "list.txt:7: error: the launcher cannot read 'bad.grf': damaged entry a.txt (" +
                "inflate: zlib data error.)\n"
                "list.txt:8: error: 'missing.rar' is not in the patch folder\n"
                "list.txt:9: error: the path '../up.rar' leaves the patch folder\n"
                "list.txt:11: " +
                noFields +
                "list.txt:11: error: 'crc4.rar' is damaged: the stored item testdir\\test.txt does not match its "
                "CRC, and the launcher would unpack the wrong bytes without noticing\n"
                "list.txt:12: " +
                noFields +
                "list.txt:12: error: 'crc5.rar' is damaged: the stored item make_uue.tcl does not match its CRC, "
                "and the launcher would unpack the wrong bytes without noticing\n"
                "list.txt: 12 entries, 10 errors, 7 warnings\n");
}

TEST_F(PatchlistCheck, WriteChecksumsRefreshesTheFieldsAndKeepsTheRest) {
  ASSERT_EQ(::mkdir("srv", 0755), 0);
  writeFile("srv/a.rar", readFile(fixturePath("rar/rar5-store.rar")));
  writeFile("srv/b.rar", readFile(fixturePath("rar/rar5-store.rar")));
  // A damaged archive gets no fields that would vouch for it.
  writeFile("srv/cut.rar", readFile(fixturePath("rar/rar4-truncated.rar")));
  // Both archives are copies of one fixture, so this checksum and the size below serve for the two
  // lines expected to change.
  const std::string sha = sha256Of("srv/a.rar");
  const std::string size = std::to_string(readFile("srv/a.rar").size());
  // Each line tests something the rewrite must cope with: a stale field in capitals followed by an
  // unknown one and a comment, a comment glued to the name, a missing file, a deletion and a
  // damaged archive. The CRLF endings have to survive on all of them.
  writeFile("list.txt", "# release 7\r\n"
                        "1 FLD a.rar SIZE=5 note=x // first\r\n"
                        "2 FLD b.rar#c\r\n"
                        "3 FLD gone.rar\r\n"
                        "4 FLD old\\*\r\n"
                        "5 FLD cut.rar\r\n");
  // The group may read and others may not, a mode a newly created file would seldom get by chance,
  // so the comparison further down shows that the rewrite keeps it.
  ASSERT_EQ(::chmod("list.txt", 0640), 0);
  const CommandResult r = check({"--patches", "srv", "--write-checksums", "list.txt"});
  EXPECT_EQ(r.status, 2); // gone.rar is still missing
  EXPECT_EQ(r.err, "pelora-patchlist: checksums written on 2 line(s)\n"
                   "list.txt:2: warning: unknown field 'note' is ignored\n"
                   "list.txt:4: error: 'gone.rar' is not in the patch folder\n"
                   "list.txt:6: warning: no size= or sha256= field, so a damaged download goes unnoticed (add them "
                   "with --write-checksums)\n"
                   "list.txt:6: error: the launcher cannot read 'cut.rar': damaged (test: Bad RAR file data)\n"
                   "list.txt: 5 entries, 2 errors, 2 warnings\n");
  // The new fields go straight after the path. SIZE=5 is replaced rather than joined by a second
  // size, note=x and the comment keep their places, and "#c" gets a space before it so that it
  // doesn't run into the checksum.
  EXPECT_EQ(readFile("list.txt"), "# release 7\r\n"
                                  "1 FLD a.rar size=" +
                                      size + " sha256=" + sha +
                                      " note=x // first\r\n"
                                      "2 FLD b.rar size=" +
                                      size + " sha256=" + sha +
                                      " #c\r\n"
                                      "3 FLD gone.rar\r\n"
                                      "4 FLD old\\*\r\n"
                                      "5 FLD cut.rar\r\n");
  struct stat st {};
  ASSERT_EQ(::stat("list.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Up to date: nothing is written again.
  const CommandResult again = check({"--patches", "srv", "--write-checksums", "list.txt"});
  EXPECT_THAT(again.err, HasSubstr("checksums written on 0 line(s)"));
}

// A list kept as a symbolic link is written through: the file it points to
// gets the fields, the link stays (a rename over the link replaced it and
// left the served file as it was, with exit 0).
TEST_F(PatchlistCheck, WriteChecksumsWritesThroughALink) {
  ASSERT_EQ(::mkdir("srv", 0755), 0);
  ASSERT_EQ(::mkdir("lists", 0755), 0);
  writeFile("srv/a.rar", readFile(fixturePath("rar/rar5-store.rar")));
  writeFile("srv/patchlist1.txt", "1 FLD a.rar\n");
  // A relative link target is resolved from the folder that holds the link, here lists/, hence the
  // "../".
  ASSERT_EQ(::symlink("../srv/patchlist1.txt", "lists/patchlist1.txt"), 0);
  const CommandResult r = check({"--patches", "srv", "--write-checksums", "lists/patchlist1.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "pelora-patchlist: checksums written on 1 line(s)\n"
                   "lists/patchlist1.txt: 1 entry, 0 errors, 0 warnings\n");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file even with the
  // link intact.
  ASSERT_EQ(::lstat("lists/patchlist1.txt", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Read by the target's own path, which proves that the fields reached the served file and not a
  // new file beside it.
  EXPECT_EQ(readFile("srv/patchlist1.txt"), "1 FLD a.rar size=" + std::to_string(readFile("srv/a.rar").size()) +
                                                " sha256=" + sha256Of("srv/a.rar") + "\n");
}

// The document root as the web server's worker (another user) sees it: the
// list where the launcher asks for it, the notice page, files readable and
// folders searchable by others; and a full client as shipped.
TEST_F(PatchlistCheck, ServerAndClientFoldersAreChecked) {
  // Opens the temporary folder itself, so that its own mode can't be a reason for a finding about
  // folders others can't search.
  ASSERT_EQ(::chmod(".", 0755), 0);
  // Parents come before their children, as each mkdir makes a single level.
  for (const char *dir : {"www", "www/downloads", "www/downloads/2026", "www/notice", "client", "client/patcher",
                          "client/patcher/skin_pelora"})
    ASSERT_EQ(::mkdir(dir, 0755), 0);
  writeFile("www/downloads/2026/r1.rar", readFile(fixturePath("rar/rar5-store.rar")));
  const std::string list = "1 FLD 2026/r1.rar\n";
  writeFile("www/downloads/patchlist1.txt", list);
  // The warning about a folder's mode names it by its full path, while the other messages use the
  // paths as given on the command line.
  const std::string cwd = folder();
  const std::string bitmaps[] = {
      "bg.bmp",          "minimize.bmp",        "minimize_hover.bmp", "close.bmp",          "close_hover.bmp",
      "startgame.bmp",   "startgame_hover.bmp", "register.bmp",       "register_hover.bmp", "cancel.bmp",
      "cancel_hover.bmp"};
  for (const std::string &b : bitmaps)
    writeFile("client/patcher/skin_pelora/" + b, "BM");
  writeFile("client/patcher/skin_pelora/tessarin.style", "[close]\n");
  // The cases build on each other: each change works on the folders as the case before left them,
  // so they can't be reordered or run alone. The last case therefore first restores the modes that
  // the third took away.
  const struct {
    const char *what;
    // A plain function pointer, so the lambdas can't capture anything, cwd included; they work
    // with literal relative paths.
    void (*change)();
    std::string findings; // on no line
    std::string onLine1;  // after the warning for the missing checksum fields
  } cases[] = {
      {"no notice page, patcher.file missing", [] {},
       "www/downloads/patchlist1.txt: warning: no notice page at www/notice/index.php: the launcher shows "
       "/notice/index.php in its window, and players see an error page there\n"
       "www/downloads/patchlist1.txt: warning: client/patcher.file is missing: a new player starts at 0 and "
       "downloads every patch of the list; write the number of the last patch the client holds (1 when it is the "
       "newest release)\n",
       ""},
      {"all in place",
       [] {
         writeFile("www/notice/index.php", "<p>news</p>");
         // Equal to the last number of the list, so the client is neither missing its record nor
         // ahead.
         writeFile("client/patcher.file", "1");
       },
       "", ""},
      {"the operator's own files and folder",
       [] {
         ::chmod("www/downloads/2026", 0700);
         ::chmod("www/downloads/2026/r1.rar", 0600);
         ::chmod("www/notice/index.php", 0640);
       },
       "www/downloads/patchlist1.txt: warning: www/notice/index.php is not readable by others (mode 0640): a web "
       "server whose worker is another user answers 403, and launchers fail to get it (chmod o+r)\n",
       "www/downloads/patchlist1.txt:1: warning: the folder " + cwd +
           "/www/downloads/2026 is not searchable by others (mode 0700): a web server whose worker is another user "
           "cannot reach what is below it (chmod o+x)\n"
           "www/downloads/patchlist1.txt:1: warning: '2026/r1.rar' is not readable by others (mode 0600): a web "
           "server whose worker is another user answers 403, and launchers fail to get it (chmod o+r)\n"},
      {"a client ahead of the list, without its skin",
       [] {
         ::chmod("www/downloads/2026", 0755);
         ::chmod("www/downloads/2026/r1.rar", 0644);
         ::chmod("www/notice/index.php", 0644);
         // The line ending must not become part of the number: the finding says 7, which is above
         // the list's 1.
         writeFile("client/patcher.file", "7\r\n");
         ::unlink("client/patcher/skin_pelora/close_hover.bmp");
       },
       "www/downloads/patchlist1.txt: error: client/patcher.file holds 7, above the list's last number 1: a new "
       "player gets no patch until a line above 7 is published\n"
       "www/downloads/patchlist1.txt: error: the client has no skin file "
       "client/patcher/skin_pelora/close_hover.bmp: the launcher stops at its start (pelora-skin check looks at "
       "the skin in full)\n",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const CommandResult r = check({"--server", "www", "--client", "client", "www/downloads/patchlist1.txt"});
    const std::string all = c.findings + c.onLine1;
    // Derives the summary's counts from the expected text, so a case can't state findings and
    // totals that disagree. In the third case the text holds three warnings, and the one added
    // below makes "4 warnings". Zero takes the plural form.
    const auto count = [&](const char *what, const char *one, const char *many) {
      std::size_t n = 0;
      for (std::size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
        ++n;
      // That warning is expected in every case but isn't part of the text searched. Building a
      // std::string compares the characters; comparing the two pointers would not.
      if (std::string(what) == ": warning: ") ++n; // the missing checksum fields
      return std::to_string(n) + (n == 1 ? one : many);
    };
    const std::string errors = count(": error: ", " error", " errors");
    EXPECT_EQ(r.err, c.findings +
                         "www/downloads/patchlist1.txt:1: warning: no size= or sha256= field, so a damaged download "
                         "goes unnoticed (add them with --write-checksums)\n" +
                         c.onLine1 + "www/downloads/patchlist1.txt: 1 entry, " + errors + ", " +
                         count(": warning: ", " warning", " warnings") + "\n");
    // Warnings leave the status at 0 here because --strict isn't given; only the last case has
    // errors and ends with 2.
    EXPECT_EQ(r.status, errors == "0 errors" ? 0 : 2);
  }
  // A list that is not the one the launcher asks for.
  writeFile("other.txt", list);
  // The content is the same as the served list's, so it is the path alone that gives the warning.
  // A substring is matched because the list also gets its usual finding about missing checksum
  // fields.
  EXPECT_THAT(check({"--server", "www", "other.txt"}).err,
              HasSubstr("other.txt: warning: the launcher asks for /downloads/patchlist1.txt, which is "
                        "www/downloads/patchlist1.txt, not this list\n"));
}
