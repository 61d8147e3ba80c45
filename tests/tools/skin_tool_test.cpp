// pelora-skin check: the default skin passes; each fault gives its finding.
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace testing_support;

namespace {

// Copies the default skin into a temporary folder, spoils one thing in it and checks what
// pelora-skin check reports. The clean skin is tested first, since the later tests take it as
// their faultless starting point. In the table test each row holds a function that does the
// damage, the options to pass, and the expected findings and statuses; each row is run twice,
// without and with --strict.
class SkinCheck : public TempFolderTest {};

CommandResult skinCheck(std::vector<std::string> args) {
  args.insert(args.begin(), {binPath("pelora-skin"), "check"});
  return runCommand(args);
}

// Built from a macro set at compile time, so the skin is found whatever folder the test runs in.
// The tests only read from it and spoil a copy.
const std::string kDefaultSkin = std::string(PELORA_SOURCE_DIR) + "/assets/skin_pelora";

} // namespace

TEST_F(SkinCheck, DefaultSkinIsClean) {
  // With --strict a warning would fail the run too, so status 0 rules out findings of both kinds.
  const CommandResult r = skinCheck({"--strict", kDefaultSkin});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(SkinCheck, EachFaultGivesItsFinding) {
  // Read once from the untouched skin. The rows that change the style file start from this text
  // and write their variant into the copy.
  const std::string style = readFile(kDefaultSkin + "/tessarin.style");
  const struct {
    const char *what;
    // Called in the loop once a fresh copy is in place, not while the table is built. Some of
    // these functions refer to style, which therefore has to outlive the table.
    std::function<void()> spoil;
    std::vector<std::string> options;
    std::string findings;
    int status, strictStatus;
  } cases[] = {
      {"missing hover bitmap",
       [] { fs::remove("skin/close_hover.bmp"); },
       {},
       "skin/close_hover.bmp: error: missing; the launcher stops with \"Failed to load close_hover.bmp.\"\n",
       2,
       2},
      {"missing background",
       [] { fs::remove("skin/bg.bmp"); },
       {},
       "skin/bg.bmp: error: missing; the launcher stops with \"Failed to load patcher\\skin_pelora\\bg.bmp.\"\n",
       2,
       2},
      {"only the first section of a name counts",
       [&] { writeFile("skin/tessarin.style", style + "\n[close]\nxcoord=1\n"); },
       {},
       "",
       0,
       0},
      {"rectangle past the right edge",
       [&] {
         std::string s = style;
         // The 10 is the length of the text being replaced. The control is 24 wide, so it ended at
         // 466 + 24 = 490 and now ends at 504, past the 500 of the window.
         s.replace(s.find("xcoord=466"), 10, "xcoord=480");
         writeFile("skin/tessarin.style", s);
       },
       {},
       "skin/tessarin.style: error: [close] 480,10 24x24 reaches outside the 500 x 500 window\n",
       2,
       2},
      {"section missing",
       [&] { writeFile("skin/tessarin.style", style.substr(0, style.find("[close]"))); },
       {},
       "",
       0,
       1},
      {"no style file",
       [] { fs::remove("skin/tessarin.style"); },
       {},
       "skin/tessarin.style: error: missing; every control reads as 0 and is not seen\n",
       2,
       2},
      {"a PNG under a bitmap's name",
       [] {
         // A 1 x 1 PNG: readable here, not by a Windows launcher.
         writeFile(
             "skin/cancel.bmp",
             std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
                         "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
                         "\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
                         69));
       },
       {},
       "skin/cancel.bmp: warning: not a Windows bitmap; launchers on Windows cannot load it\n",
       0,
       1},
      {"background of another size",
       [] { fs::copy_file("skin/close.bmp", "skin/bg.bmp", fs::copy_options::overwrite_existing); },
       {},
       "skin/bg.bmp: warning: 24x24; the background is drawn at its own size in the 500 x 500 window\n",
       0,
       1},
      {"path too long for its slot",
       [] {},
       {"--name", std::string(75, 'n')},
       "skin/minimize_hover.bmp: error: the path patcher\\" + std::string(75, 'n') +
           "\\minimize_hover.bmp is too long for its slot (99 characters)\n"
           "skin/startgame_hover.bmp: error: the path patcher\\" +
           std::string(75, 'n') + "\\startgame_hover.bmp is too long for its slot (99 characters)\n" +
           "skin/register_hover.bmp: error: the path patcher\\" + std::string(75, 'n') +
           "\\register_hover.bmp is too long for its slot (99 characters)\n" +
           "skin/cancel_hover.bmp: error: the path patcher\\" + std::string(75, 'n') +
           "\\cancel_hover.bmp is too long for its slot (99 characters)\n",
       2,
       2},
  };
  for (const auto &c : cases) {
    // Removes the damage of the row before. It is also needed for the copy, which by default fails
    // on files that already exist; on the first round there is no folder yet, and remove_all
    // accepts that.
    fs::remove_all("skin");
    fs::copy(kDefaultSkin, "skin");
    c.spoil();
    std::vector<std::string> args = c.options;
    args.push_back("skin");
    const CommandResult r = skinCheck(args);
    // Cutting the style at [close] also takes away the sections after it, so this row's empty
    // findings field is not used and single findings are looked for instead.
    if (std::string(c.what) == "section missing") {
      EXPECT_THAT(r.err, HasSubstr("skin/tessarin.style: warning: [notice] has no size (a missing section or key "
                                   "reads as 0); the control is not seen\n"));
      // [minimize] stands before the cut and keeps its size, so it must not be reported.
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("[minimize]")));
    } else {
      EXPECT_EQ(r.err, c.findings) << c.what;
    }
    EXPECT_EQ(r.status, c.status) << c.what;
    // Goes in front of the options and the folder of the first run, on the same spoiled copy, so
    // the two statuses differ only through --strict.
    args.insert(args.begin(), "--strict");
    EXPECT_EQ(skinCheck(args).status, c.strictStatus) << c.what;
  }
}

TEST_F(SkinCheck, UnreadableBitmapIsAnError) {
  fs::copy(kDefaultSkin, "skin");
  // The text opens with BM, the signature of a Windows bitmap, but no usable header follows, so
  // the fault can only be found by reading on.
  writeFile("skin/cancel.bmp", "BM not really a bitmap");
  const CommandResult r = skinCheck({"skin"});
  EXPECT_EQ(r.status, 2);
  // The reason in brackets comes from the image reader, so only the text before and after it is
  // held to.
  EXPECT_THAT(r.err, ::testing::StartsWith("skin/cancel.bmp: error: unreadable ("));
  EXPECT_THAT(r.err, ::testing::EndsWith("); the launcher stops with \"Failed to load cancel.bmp.\"\n"));
}
