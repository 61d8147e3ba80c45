#include "support/test_support.h"

using namespace testing_support;

namespace {
CommandResult check(std::vector<std::string> args) {
  args.insert(args.begin(), {binPath("pelora-patchlist"), "check"});
  return runCommand(args);
}
} // namespace

TEST(PatchlistTool, PrintsEveryAcceptedEntry) {
  const CommandResult r = check({fixturePath("patchlist/good-list.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1\tFld\tbase.rar\tclient/base.rar\n"
            "2\tGrf\tsprites.grf\tdata/sprites.grf\n"
            "3\tFldDelete\told\\data\\\told\\data\\\n"
            "4\tVfs\tstb.rar\tstb.rar\n"
            "5\tGrfDelete\tdata\\sprite\\x.spr\tdata\\sprite\\x.spr\n");
  EXPECT_EQ(r.err, "");
}

TEST(PatchlistTool, ClassicRulesAndStoredNumber) {
  const CommandResult r = check({"--classic", "--stored", "3", fixturePath("patchlist/good-list.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "4\tGrf\tstb.rar\tstb.rar\n"
            "5\tGrfDelete\tdata\\sprite\\x.spr\tdata\\sprite\\x.spr\n");
}

TEST(PatchlistTool, ParseFaultPrintsTheClientsMessage) {
  const CommandResult r = check({fixturePath("patchlist/repeated-number.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Patch list parse error (expected ascending patch number after 2), around \"2 FLD c.rar\"\n");
}

TEST(PatchlistTool, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--stored"}, 2},
      {{"--stored", "-1", "x"}, 2},
      {{"/nonexistent/list.txt"}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.args).status, c.status);
  const CommandResult help = runCommand({binPath("pelora-patchlist"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: pelora-patchlist check"), std::string::npos);
}
