// The command-line style the tools share: --help and --version everywhere,
// the version from the record each program carries, one wording and exit
// status 2 for each kind of usage error.
#include "support/test_support.h"

#include <gmock/gmock.h>

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing_support;

namespace {

const char *const kTools[] = {"pelora-grf", "pelora-vfs", "pelora-patchlist", "pelora-mkpatch",
#ifdef PELORA_HAVE_SKIN_TOOL
                              "pelora-skin"
#endif
};

CommandResult tool(const std::string &name, std::vector<std::string> args) {
  args.insert(args.begin(), binPath(name));
  return runCommand(args);
}

CommandResult makeSkin(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", std::string(PELORA_SOURCE_DIR) + "/scripts/make_skin.py"});
  return runCommand(args);
}

class MakeSkinTest : public TempFolderTest {};

} // namespace

TEST(CliStyle, HelpAndVersionEverywhere) {
  for (const std::string name : kTools) {
    for (const char *help : {"--help", "-h"}) {
      const CommandResult r = tool(name, {help});
      EXPECT_EQ(r.status, 0) << name;
      EXPECT_THAT(r.out, StartsWith("Usage: " + name)) << name;
      EXPECT_THAT(r.out, HasSubstr("Exit status:")) << name;
      EXPECT_EQ(r.err, "") << name;
    }
    const CommandResult v = tool(name, {"--version"});
    EXPECT_EQ(v.status, 0) << name;
    EXPECT_EQ(v.out, name + " (PeloraOnline) 1.0.0.0\n");
    // The same record is in the program, for readelf.
    const CommandResult elf = runCommand({"/usr/bin/readelf", "-p", ".pelora_version", binPath(name)});
    EXPECT_THAT(elf.out, HasSubstr("ProductVersion=1.0.0.0")) << name;
    // After the command too.
    EXPECT_EQ(tool(name, {name == "pelora-patchlist" || name == "pelora-skin" ? "check" : "list", "--version"}).out,
              v.out);
  }
  const CommandResult help = makeSkin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Exit status:"));
  EXPECT_EQ(makeSkin({"--version"}).out, "make_skin.py (PeloraOnline) 1.0.0.0\n");
}

TEST(CliStyle, UsageErrorsOneWording) {
  const struct {
    const char *tool;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"pelora-grf", {"--x"}, "pelora-grf: unknown option '--x'; try 'pelora-grf --help'\n"},
      {"pelora-grf", {"list", "-q", "a.grf"}, "pelora-grf: unknown option '-q'; try 'pelora-grf --help'\n"},
      {"pelora-grf", {}, "pelora-grf: no command given; try 'pelora-grf --help'\n"},
      {"pelora-grf", {"frobnicate"}, "pelora-grf: unknown command 'frobnicate'; try 'pelora-grf --help'\n"},
      {"pelora-grf",
       {"list", "--json=1", "a.grf"},
       "pelora-grf: option '--json' takes no value; try 'pelora-grf --help'\n"},
      {"pelora-grf", {"list"}, "pelora-grf: missing ARCHIVE; try 'pelora-grf --help'\n"},
      {"pelora-grf", {"merge", "out.grf"}, "pelora-grf: missing ARCHIVE; try 'pelora-grf --help'\n"},
      {"pelora-grf", {"pack", "a", "b", "c"}, "pelora-grf: extra operand 'c'; try 'pelora-grf --help'\n"},
      {"pelora-vfs", {"cat", "data.idx"}, "pelora-vfs: missing NAME; try 'pelora-vfs --help'\n"},
      {"pelora-vfs", {"list", "--json", "x"}, "pelora-vfs: unknown option '--json'; try 'pelora-vfs --help'\n"},
      {"pelora-patchlist",
       {"check", "--stored"},
       "pelora-patchlist: option '--stored' needs a value; try 'pelora-patchlist --help'\n"},
      // An abbreviation is known by its full name.
      {"pelora-patchlist",
       {"check", "list.txt", "--stor"},
       "pelora-patchlist: option '--stored' needs a value; try 'pelora-patchlist --help'\n"},
      {"pelora-patchlist",
       {"check", "--stored", "-1", "list.txt"},
       "pelora-patchlist: option '--stored' wants a number from 0 to 4294967295, not '-1'; try 'pelora-patchlist "
       "--help'\n"},
      {"pelora-patchlist",
       {"check", "--stored=4294967296", "list.txt"},
       "pelora-patchlist: option '--stored' wants a number from 0 to 4294967295, not '4294967296'; try "
       "'pelora-patchlist --help'\n"},
  };
  for (const auto &c : cases) {
    const CommandResult r = tool(c.tool, c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  const CommandResult skin = makeSkin({"--frobnicate"});
  EXPECT_EQ(skin.status, 2);
  EXPECT_EQ(skin.err, "make_skin.py: unknown option '--frobnicate'; try 'make_skin.py --help'\n");
}

TEST_F(MakeSkinTest, WritesTheFolderItIsGiven) {
  const CommandResult r = makeSkin({"skin"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *file : {"tessarin.style", "bg.bmp", "minimize.bmp", "cancel_hover.bmp"})
    EXPECT_FALSE(readFile(std::string("skin/") + file).empty()) << file;
}
