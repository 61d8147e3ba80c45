// pelora-patch against a hostile update server (the test server on
// loopback): link chains in RAR patches, links already on disk, a game folder
// whose own path holds a backslash, and Windows names on a case-sensitive
// disk. Whatever the patches say, nothing outside the game folder is written
// or deleted, and the exit status tells what happened.
#include "grf/grf_read_back.h"
#include "rar4_store_writer.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::binPath;
using testing_support::HttpTestServer;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

namespace {

// Every entry below ROOT, relative, with its content ("dir/" for folders,
// "name@ -> target" for links), leaving out the subtree SKIP.
std::map<std::string, std::string> treeOf(const fs::path &root, const fs::path &skip = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink())
      out[rel + "@"] = fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = readFile(it->path().string());
  }
  return out;
}

std::string rarOf(const std::function<void(Rar4StoreWriter &)> &items) {
  const std::string path = "built.rar";
  {
    Rar4StoreWriter w(path);
    items(w);
    EXPECT_TRUE(w.finish());
  }
  const std::string bytes = readFile(path);
  fs::remove(path);
  return bytes;
}

// The game folder is "home/game" below the test's folder; "home" stands for
// everything around it and holds files a hostile patch would like to reach.
class GuardedRunTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories("srv/downloads");
    server.reset(new HttpTestServer(folder() + "/srv"));
    useGameFolder(folder() + "/home/game");
  }
  void TearDown() override {
    server.reset();
    TempFolderTest::TearDown();
  }
  void useGameFolder(const std::string &path) {
    game = path;
    fs::create_directories(game + "/patcher");
    writeFile(fs::path(game).parent_path().string() + "/victim.txt", "victim");
  }
  void publish(const std::string &name, const std::string &content) { writeFile("srv/downloads/" + name, content); }
  testing_support::CommandResult patch() {
    return runCommand({binPath("pelora-patch"), "--dir", game, "--server", server->url()});
  }
  std::string errorLog() const { return readFile(game + "/patcher/error.log"); }
  // What is around the game folder.
  std::map<std::string, std::string> outside() const { return treeOf(fs::path(game).parent_path(), fs::path(game)); }

  std::unique_ptr<HttpTestServer> server;
  std::string game;
};

// A chain of link items that, made on disk one after the other, would leave
// the link named ESCAPE pointing at the game folder's parent.
struct LinkChain {
  const char *name;
  std::vector<std::pair<std::string, std::string>> links; // name, target
  std::string escape;
};

const LinkChain kChains[] = {
    {"a -> . then a/b -> ..", {{"a", "."}, {"a/b", ".."}}, "b"},
    {"b -> . and c -> b/x/../..", {{"b", "."}, {"c", "b/x/../.."}}, "c"},
    {"deep b/b/b/b/x/../../../../..", {{"b", "."}, {"c", "b/b/b/b/x/../../../../.."}}, "c"},
};

// Link items of a RAR patch are refused and logged, never made; a GRF folder
// patch of the same run then writes "ESCAPE\x.txt" into a real folder of the
// game, and the next run's download through that name lands there too.
TEST_F(GuardedRunTest, LinkChainsInRarPatchesAreRefused) {
  for (const LinkChain &chain : kChains) {
    SCOPED_TRACE(chain.name);
    fs::remove_all(game);
    useGameFolder(game);
    const auto before = outside();
    publish("links.rar", rarOf([&](Rar4StoreWriter &w) {
              for (const auto &[name, target] : chain.links)
                w.addSymlink(name, target);
              w.addFile("after.txt", "after the links", Rar4StoreWriter::Host::Unix);
            }));
    publish("through.grf", grf_test::grfOf({{chain.escape + "\\x.txt", "through the link"}}));
    publish("patchlist1.txt", "1 FLD links.rar\n2 FLD through.grf\n");

    const auto first = patch();
    EXPECT_EQ(first.status, 0) << first.err;
    std::string refused;
    for (const auto &link : chain.links)
      refused += "Refused to unpack " + link.first + " from links.rar: links are not unpacked\r\n";
    EXPECT_EQ(errorLog(), refused);
    EXPECT_EQ(readFile(game + "/after.txt"), "after the links");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(game + "/" + chain.escape)));
    EXPECT_EQ(readFile(game + "/" + chain.escape + "/x.txt"), "through the link");
    EXPECT_EQ(outside(), before);

    publish(chain.escape + "\\y.grf", grf_test::grfOf({{"y.txt", "from the next run"}}));
    publish("patchlist1.txt", "1 FLD links.rar\n2 FLD through.grf\n3 FLD " + chain.escape + "\\y.grf\n");
    const auto second = patch();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(readFile(game + "/y.txt"), "from the next run");
    EXPECT_EQ(readFile(game + "/patcher.file"), "3");
    EXPECT_EQ(outside(), before);
    for (const auto &entry : treeOf(game))
      EXPECT_EQ(entry.first.find('@'), std::string::npos) << "a link in the game folder: " << entry.first;
  }
}

// Links already on disk (however they came there) never carry a GRF entry, a
// download or a delete out of the game folder: each ends the run with a
// fatal message and exit status 2, nothing outside touched, nothing recorded.
TEST_F(GuardedRunTest, LinksOnDiskStopEveryWriteAndDelete) {
  struct Step {
    const char *name;
    std::function<std::string(const std::string &escape)> list; // publishes what it needs
    std::function<std::string(const std::string &escape)> message;
  };
  const Step steps[] = {
      {"GRF folder patch entry",
       [this](const std::string &escape) {
         publish("through.grf", grf_test::grfOf({{escape + "\\victim.txt", "hostile"}}));
         return "1 FLD through.grf\n";
       },
       [](const std::string &escape) {
         return "Failed to extract " + escape + "\\victim.txt [code: 7, cannot replace " + escape +
                "\\victim.txt: Too many levels of symbolic links]";
       }},
      {"download",
       [this](const std::string &escape) {
         publish(escape + "\\victim.txt", "hostile");
         return "1 FLD " + escape + "\\victim.txt\n";
       },
       [](const std::string &escape) {
         return "Failed to save patch file: " + escape + "\\victim.txt (CreateFile, GetLastError: 40)";
       }},
      {"delete instruction", [](const std::string &escape) { return "1 FLD " + escape + "\\victim.txt*\n"; },
       [](const std::string &escape) {
         return "Security alert: trying to delete a file above the patcher directory \"" + escape + "\\victim.txt\"";
       }},
  };
  for (const LinkChain &chain : kChains) {
    for (const Step &step : steps) {
      SCOPED_TRACE(std::string(chain.name) + ", " + step.name);
      fs::remove_all(game);
      useGameFolder(game);
      for (const auto &[name, target] : chain.links)
        fs::create_symlink(target, game + "/" + name);
      const auto before = outside();
      publish("patchlist1.txt", step.list(chain.escape));
      const auto run = patch();
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_THAT(run.err, HasSubstr(step.message(chain.escape)));
      EXPECT_EQ(outside(), before);
      EXPECT_FALSE(fs::exists(game + "/patcher.file"));
    }
  }
}

// With the game folder at ".../a\b", delete instructions remove what is in
// the game folder and never ".../a/b/...", whatever they name.
TEST_F(GuardedRunTest, BackslashInTheGameFolderPath) {
  useGameFolder(folder() + "/p/a\\b");
  writeFile(folder() + "/p/a/b/victim/keep.txt", "outside");
  writeFile(folder() + "/p/a/b/old.txt", "outside");
  struct Case {
    const char *name;
    std::vector<std::string> inGame; // made in the game folder first
    std::string list;
    std::vector<std::string> goneInGame;
  } cases[] = {
      {"folder and file of the game",
       {"victim/inside.txt", "old.txt"},
       "1 FLD victim\\*\n2 FLD old.txt*\n",
       {"victim", "old.txt"}},
      {"named in another case",
       {"Victim/inside.txt", "OLD.txt"},
       "1 FLD victim\\*\n2 FLD old.TXT*\n",
       {"Victim", "OLD.txt"}},
      {"only the lookalikes outside exist", {}, "1 FLD victim\\*\n2 FLD old.txt*\n", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    useGameFolder(game);
    for (const std::string &path : c.inGame)
      writeFile(game + "/" + path, "inside");
    const auto before = treeOf(folder() + "/p/a");
    publish("patchlist1.txt", c.list);
    const auto run = patch();
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string &path : c.goneInGame)
      EXPECT_FALSE(fs::exists(fs::symlink_status(game + "/" + path))) << path;
    EXPECT_EQ(treeOf(folder() + "/p/a"), before);
    EXPECT_EQ(readFile(folder() + "/p/a/b/victim/keep.txt"), "outside");
    EXPECT_EQ(readFile(folder() + "/p/a/b/old.txt"), "outside");
    EXPECT_EQ(readFile(game + "/patcher.file"), "2");
  }
}

// Windows names keep their Windows meaning: a patch item replaces the file
// the game sees whatever the case of its name, a delete removes it, and new
// folders are made as spelled.
TEST_F(GuardedRunTest, NamesMatchTheGamesFilesWithoutRegardToCase) {
  struct Case {
    const char *name;
    std::function<std::string()> patch; // publishes the patch, gives its list line
  } cases[] = {
      {"RAR folder patch",
       [this] {
         publish("p.rar", rarOf([](Rar4StoreWriter &w) {
                   w.addFile("data\\foo.txt", "patched");
                   w.addFile("DATA\\New\\bar.txt", "new");
                 }));
         return "1 FLD p.rar\n";
       }},
      {"GRF folder patch",
       [this] {
         publish("p.grf", grf_test::grfOf({{"data\\foo.txt", "patched"}, {"DATA\\New\\bar.txt", "new"}}));
         return "1 FLD p.grf\n";
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    useGameFolder(game);
    writeFile(game + "/Data/Foo.TXT", "the game's file");
    publish("patchlist1.txt", c.patch());
    const auto run = patch();
    EXPECT_EQ(run.status, 0) << run.err;
    auto tree = treeOf(game + "/Data");
    EXPECT_EQ(tree, (std::map<std::string, std::string>{{"Foo.TXT", "patched"}, {"New/", ""}, {"New/bar.txt", "new"}}));

    publish("patchlist1.txt", c.patch() + "2 FLD DATA\\FOO.TXT*\n3 FLD data\\new\\*\n");
    const auto deletes = patch();
    EXPECT_EQ(deletes.status, 0) << deletes.err;
    EXPECT_EQ(treeOf(game + "/Data"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(readFile(game + "/patcher.file"), "3");
  }
}

} // namespace
