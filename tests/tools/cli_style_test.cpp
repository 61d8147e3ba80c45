// The command-line style the tools share: --help and --version everywhere,
// the version from the record each program carries, one wording and exit
// status 2 for each kind of usage error.
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <algorithm>

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing_support;

namespace {

// Every tool of the kit, as it is started, and a command to give --version after.
struct ToolCase {
  // The name the tool gives itself in its usage, version and error texts; the tests build the
  // expected output from it.
  std::string name;
  // The words that come before the arguments under test: one path for a built program, the
  // interpreter and the script for make_skin.py.
  std::vector<std::string> start;
  // Empty for a tool that is started without a command; the check of --version after a command is
  // then passed over.
  std::string command;
};

std::vector<ToolCase> allTools() {
  std::vector<ToolCase> tools;
  // Here the name is also the file name in the bin folder. The pelora-skin row exists only in
  // builds that define PELORA_HAVE_SKIN_TOOL, so other builds don't fail on a program they lack.
  for (const auto &[name, command] : std::vector<std::pair<std::string, std::string>>{
           {"pelora-grf", "list"},
           {"pelora-vfs", "list"},
           {"pelora-patchlist", "check"},
           {"pelora-mkpatch", ""},
           {"pelora-patch", ""},
#ifdef PELORA_HAVE_SKIN_TOOL
           {"pelora-skin", "check"},
#endif
       })
    tools.push_back({name, {binPath(name)}, command});
  tools.push_back({"make_skin.py", {"/usr/bin/python3", std::string(PELORA_SOURCE_DIR) + "/scripts/make_skin.py"}, ""});
  return tools;
}

// ARGS is taken by value, so the start words can be put in front of it without touching the
// caller's list: {"--help"} for pelora-grf becomes {bin/pelora-grf, "--help"}.
CommandResult run(const ToolCase &t, std::vector<std::string> args) {
  args.insert(args.begin(), t.start.begin(), t.start.end());
  return runCommand(args);
}

CommandResult tool(const std::string &name, std::vector<std::string> args) {
  args.insert(args.begin(), binPath(name));
  return runCommand(args);
}

// The script is run through the interpreter by its path in the source tree, so it works from
// whatever folder the test is in.
CommandResult makeSkin(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", std::string(PELORA_SOURCE_DIR) + "/scripts/make_skin.py"});
  return runCommand(args);
}

// Needs the temporary folder because the script is given a relative path to write to.
class MakeSkinTest : public TempFolderTest {};

} // namespace

// --help on standard output with exit 0, the usage first and the exit codes
// listed; --version from the build's record; an unknown option in the one
// wording, exit 2 and nothing on standard output.
TEST(CliStyle, HelpVersionAndUnknownOptionEverywhere) {
  for (const ToolCase &t : allTools()) {
    for (const char *help : {"--help", "-h"}) {
      // The search for "Exit status:" below is cut to the length of the output: with the heading
      // missing, substr gets the end and yields "", and the check fails. Passing npos itself would
      // make substr throw and end the test at the first bad tool.
      const CommandResult r = run(t, {help});
      EXPECT_EQ(r.status, 0) << t.name;
      EXPECT_THAT(r.out, StartsWith("Usage: " + t.name)) << t.name;
      // On one line, or as a table of one status per line.
      EXPECT_TRUE(r.out.find("Exit status: 0 ") != std::string::npos ||
                  r.out.find("Exit status:\n  0  ") != std::string::npos)
          << t.name;
      // Bad usage has its code too ("2 bad usage", "2 ... a usage error").
      EXPECT_THAT(r.out.substr(std::min(r.out.find("Exit status:"), r.out.size())), HasSubstr("usage")) << t.name;
      EXPECT_THAT(r.out, HasSubstr("--version")) << t.name;
      EXPECT_EQ(r.err, "") << t.name;
    }
    const CommandResult v = run(t, {"--version"});
    EXPECT_EQ(v.status, 0) << t.name;
    EXPECT_EQ(v.out, t.name + " (PeloraOnline) 1.0.0.0\n");
    EXPECT_EQ(v.err, "") << t.name;
    if (!t.command.empty()) {
      // After a command, --version must give the same text, and win over the operands that command
      // would otherwise miss: "pelora-grf list" alone is a usage error.
      EXPECT_EQ(run(t, {t.command, "--version"}).out, v.out) << t.name;
    }

    const CommandResult u = run(t, {"--frobnicate"});
    EXPECT_EQ(u.status, 2) << t.name;
    EXPECT_EQ(u.err, t.name + ": unknown option '--frobnicate'; try '" + t.name + " --help'\n");
    EXPECT_EQ(u.out, "") << t.name;
    // A script is no ELF file and has no section to read.
    if (t.name == "make_skin.py") continue;
    // The same record is in the program, for readelf.
    const CommandResult elf = runCommand({"/usr/bin/readelf", "-p", ".pelora_version", t.start[0]});
    EXPECT_THAT(elf.out, HasSubstr("ProductVersion=1.0.0.0")) << t.name;
  }
}

// Each row is one wrong command line with the whole error text it must give. The two --stored rows
// with numbers stand just outside the accepted range at either end: -1 is below 0, and 4294967296
// is one more than the largest 32-bit value.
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
      {"pelora-patch", {"--dir"}, "pelora-patch: option '--dir' needs a value; try 'pelora-patch --help'\n"},
      {"pelora-patch", {"here"}, "pelora-patch: extra operand 'here'; try 'pelora-patch --help'\n"},
      {"pelora-mkpatch", {"old"}, "pelora-mkpatch: missing NEW; try 'pelora-mkpatch --help'\n"},
      {"pelora-mkpatch",
       {"--kind", "vfs", "a", "b", "c"},
       "pelora-mkpatch: option '--kind' wants fld or grf, not 'vfs'; try 'pelora-mkpatch --help'\n"},
      {"pelora-mkpatch",
       {"--number", "x", "a", "b", "c"},
       "pelora-mkpatch: option '--number' wants a number from 0 to 4294967295, not 'x'; try 'pelora-mkpatch "
       "--help'\n"},
#ifdef PELORA_HAVE_SKIN_TOOL
      {"pelora-skin", {"check"}, "pelora-skin: missing FOLDER; try 'pelora-skin --help'\n"},
      {"pelora-skin", {"paint", "skin"}, "pelora-skin: unknown command 'paint'; try 'pelora-skin --help'\n"},
      {"pelora-skin", {"check", "--name"}, "pelora-skin: option '--name' needs a value; try 'pelora-skin --help'\n"},
#endif
  };
  for (const auto &c : cases) {
    const CommandResult r = tool(c.tool, c.args);
    // The expected text labels a failure, since many rows share a tool.
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  // Outside the table because tool() looks in the bin folder. The script takes one operand, so "a"
  // is accepted and "b" is the extra one.
  const CommandResult skin = makeSkin({"a", "b"});
  EXPECT_EQ(skin.status, 2);
  EXPECT_EQ(skin.err, "make_skin.py: extra operand 'b'; try 'make_skin.py --help'\n");
}

// An input that is not there: "NAME: cannot read PATH: REASON", with the
// exit status each tool's help gives for a failure.
TEST(CliStyle, MissingInputOneWording) {
  const struct {
    const char *tool;
    std::vector<std::string> args;
    // Kept per row because the tools differ: pelora-patchlist and pelora-skin give 2 for an
    // unreadable input, the others 1.
    int status;
  } cases[] = {
      {"pelora-grf", {"list", "/nonexistent/in"}, 1},
      {"pelora-grf", {"extract", "/nonexistent/in", "/nonexistent/out"}, 1},
      {"pelora-vfs", {"list", "/nonexistent/in"}, 1},
      {"pelora-vfs", {"cat", "/nonexistent/in", "NAME"}, 1},
      {"pelora-patchlist", {"check", "/nonexistent/in"}, 2},
      {"pelora-mkpatch", {"/nonexistent/in", "/nonexistent/new", "/nonexistent/p.grf"}, 1},
#ifdef PELORA_HAVE_SKIN_TOOL
      {"pelora-skin", {"check", "/nonexistent/in"}, 2},
#endif
  };
  for (const auto &c : cases) {
    const CommandResult r = tool(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << c.tool;
    // The reason is the system's own text for ENOENT, so nothing may exist at that path. Where a
    // row names further missing paths, as for extract and pelora-mkpatch, the message must still
    // be about the first one and stand alone.
    EXPECT_EQ(r.err, std::string(c.tool) + ": cannot read /nonexistent/in: No such file or directory\n") << c.tool;
    EXPECT_EQ(r.out, "") << c.tool;
  }
}

TEST_F(MakeSkinTest, WritesTheFolderItIsGiven) {
  const CommandResult r = makeSkin({"skin"});
  // Stop here on failure, with the script's own error text; the file checks would add nothing.
  ASSERT_EQ(r.status, 0) << r.err;
  // readFile gives "" for a missing file as well as for an empty one, so one check covers both.
  for (const char *file : {"tessarin.style", "bg.bmp", "minimize.bmp", "cancel_hover.bmp"})
    EXPECT_FALSE(readFile(std::string("skin/") + file).empty()) << file;
}
