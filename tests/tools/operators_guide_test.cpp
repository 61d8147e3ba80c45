// The operator's guide, held to the tools: its short road, run exactly as
// written on a clean folder, publishes two releases that a stock nginx serves
// and pelora-patch applies; its table of exit statuses is the one each tool's
// --help and man page give.
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::EndsWith;
using namespace testing_support;

namespace {

const std::string kGuide = std::string(PELORA_SOURCE_DIR) + "/docs/operators.md";

// The shell blocks that follow each "<!-- MARK -->" line of the guide, joined.
std::string markedShellBlocks(const std::string &mark) {
  std::istringstream in(readFile(kGuide));
  std::string line, script;
  bool marked = false, inside = false;
  while (std::getline(in, line)) {
    if (inside) {
      if (line == "```") {
        inside = false;
        continue;
      }
      script += line + "\n";
    } else if (line == "<!-- " + mark + " -->") {
      marked = true;
    } else if (marked && line == "```sh") {
      inside = true;
      marked = false;
    }
  }
  return script;
}

// Every file below ROOT with its bytes, and every folder ("name/"), without
// the launcher's own files.
std::map<std::string, std::string> treeOf(const std::string &root) {
  std::map<std::string, std::string> tree;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string name = fs::relative(it->path(), root).generic_string();
    if (name == "patcher" || name == "patcher.file") {
      it.disable_recursion_pending();
      continue;
    }
    tree[it->is_directory() ? name + "/" : name] = it->is_directory() ? "" : readFile(it->path().string());
  }
  return tree;
}

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char &c : s)
    c = static_cast<char>(random());
  return s;
}

// A release: game files, and the skin the client ships in patcher/.
void writeRelease(const std::string &root, const std::map<std::string, std::string> &files) {
  for (const auto &[name, content] : files)
    writeFile(root + "/" + name, content);
  for (const char *skin :
       {"tessarin.style", "bg.bmp", "minimize.bmp", "minimize_hover.bmp", "close.bmp", "close_hover.bmp",
        "startgame.bmp", "startgame_hover.bmp", "register.bmp", "register_hover.bmp", "cancel.bmp", "cancel_hover.bmp"})
    writeFile(root + "/patcher/skin_pelora/" + skin, "BM skin");
}

class OperatorsGuide : public TempFolderTest {};

} // namespace

TEST_F(OperatorsGuide, TheShortRoadPublishesTwoReleasesThatPatchTheClient) {
  ASSERT_EQ(::chmod(".", 0755), 0); // the web server's worker must pass through
  writeRelease("release-1", {{"dProtect.exe", noise(20000, 1)},
                             {"data/maps/m1.map", noise(70000, 2)},
                             {"data/cfg.ini", "v=1\r\n"},
                             {"old/readme.txt", "going"},
                             {"sound.bnk", noise(5000, 3)}});
  writeRelease("release-2", {{"dProtect.exe", noise(20000, 4)},
                             {"data/maps/m1.map", noise(70000, 2)},
                             {"data/maps/m2.map", noise(90000, 5)},
                             {"data/cfg.ini", "v=2\r\n"},
                             {"sound.bnk", noise(5000, 3)}});
  fs::create_directories("build");
  fs::create_directory_symlink(PELORA_BIN_DIR, "build/bin");

  const std::string road = markedShellBlocks("short road");
  ASSERT_THAT(road, ::testing::HasSubstr("pelora-patchlist check"));
  writeFile("road.sh", road);
  const CommandResult r = runCommand({"/bin/bash", "-e", "road.sh"});
  ASSERT_EQ(r.status, 0) << road << r.out << r.err;
  EXPECT_THAT(r.err, EndsWith("server/downloads/patchlist1.txt: 3 entries, 0 errors, 0 warnings\n")) << r.err;
  EXPECT_THAT(readFile("server/downloads/patchlist1.txt"),
              ::testing::MatchesRegex("1 FLD 2026/r1.grf size=[0-9]+ sha256=[0-9a-f]{64}\n"
                                      "2 FLD old\\\\\\*\n"
                                      "3 FLD 2026/r2.grf size=[0-9]+ sha256=[0-9a-f]{64}\n"));
  EXPECT_THAT(readFile("server/notice/index.php"), ::testing::HasSubstr("<h1>Release 2</h1>"));
  EXPECT_EQ(readFile("client/patcher.file"), "1");
  // The secret key stays out of the server folder; the list is signed with it.
  EXPECT_FALSE(fs::exists("server/keys"));
  EXPECT_EQ(fs::status("keys/list.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string publicKey = readFile("keys/list.pub").substr(0, readFile("keys/list.pub").find('\n'));
  ASSERT_THAT(publicKey, ::testing::MatchesRegex("ed25519:[0-9a-f]{64}"));
  ASSERT_TRUE(fs::exists("server/downloads/patchlist1.txt.sig"));

  // Served by a stock nginx: the shipped client, and a folder with only the
  // skin (it starts at 0 and takes the first release too), become release 2.
  fs::create_directories("bare/patcher");
  fs::copy("release-1/patcher", "bare/patcher", fs::copy_options::recursive);
  NginxServer nginx(folder() + "/nginx", folder() + "/server");
  ASSERT_TRUE(nginx.running()) << readFile(folder() + "/nginx/error.log");
  // A launcher with the list's key takes the signed list.
  ::setenv("PELORA_LIST_PUBLIC_KEY", publicKey.c_str(), 1);
  for (const char *game : {"client", "bare"}) {
    SCOPED_TRACE(game);
    const CommandResult run =
        runCommand({binPath("pelora-patch"), "--quiet", "--dir", folder() + "/" + game, "--server", nginx.url()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(readFile(std::string(game) + "/patcher.file"), "3");
    EXPECT_EQ(treeOf(game), treeOf("release-2"));
  }
  ::unsetenv("PELORA_LIST_PUBLIC_KEY");
}

// One table: the guide's row for each tool, its --help and its man page give
// the same text for each status.
TEST(OperatorsGuideTable, ExitStatusesAreTheSameInTheGuideTheHelpAndTheManPages) {
  // The guide's table.
  std::map<std::string, std::vector<std::string>> guide;
  {
    std::istringstream in(readFile(kGuide));
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
      if (line == "<!-- exit statuses -->") table = true;
      if (!table || line.rfind("| ", 0) != 0) {
        if (table && !guide.empty() && line.empty()) break;
        continue;
      }
      std::vector<std::string> cells;
      std::size_t at = 1;
      for (std::size_t bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2)
        cells.push_back(line.substr(at + 1, bar - at - 1));
      if (cells.size() == 4 && cells[0] != "tool") guide[cells[0]] = {cells[1], cells[2], cells[3]};
    }
  }
  ASSERT_EQ(guide.size(), 6u);
  const auto words = [](const std::string &text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word)
      out += (out.empty() ? "" : " ") + word;
    return out;
  };
  for (const auto &[tool, statuses] : guide) {
    SCOPED_TRACE(tool);
    if (!fs::exists(binPath(tool))) continue; // pelora-skin needs the GUI's image reader
    // --help: "Exit status:" then "  N  text" with continuation lines.
    const std::string help = runCommand({binPath(tool), "--help"}).out;
    const std::size_t from = help.find("Exit status:\n");
    ASSERT_NE(from, std::string::npos);
    std::vector<std::string> fromHelp;
    std::istringstream lines(help.substr(from + 13));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() > 4 && line[2] >= '0' && line[2] <= '9' && line.compare(3, 2, "  ") == 0)
        fromHelp.push_back(line.substr(5));
      else if (!fromHelp.empty() && line.rfind("     ", 0) == 0)
        fromHelp.back() += " " + line;
      else
        break;
    }
    // The man page: ".TP", ".B N", then the text up to the next request.
    const std::string man = readFile(std::string(PELORA_SOURCE_DIR) + "/docs/man/" + tool + ".1");
    const std::size_t section = man.find(".SH EXIT STATUS\n");
    ASSERT_NE(section, std::string::npos);
    std::vector<std::string> fromMan;
    std::istringstream manLines(man.substr(section + 16));
    while (std::getline(manLines, line) && line.rfind(".SH", 0) != 0) {
      if (line.rfind(".B ", 0) == 0)
        fromMan.emplace_back();
      else if (!line.empty() && line[0] != '.' && !fromMan.empty())
        fromMan.back() += " " + line;
    }
    for (std::string &text : fromMan) {
      for (std::size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.erase(at, 1);
    }
    ASSERT_EQ(fromHelp.size(), 3u);
    ASSERT_EQ(fromMan.size(), 3u);
    for (int status = 0; status < 3; ++status) {
      EXPECT_EQ(words(fromHelp[status]), statuses[status]) << "status " << status;
      EXPECT_EQ(words(fromMan[status]), statuses[status]) << "status " << status;
    }
  }
}
