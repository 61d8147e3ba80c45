// Extracts arbitrary bytes as a RAR patch, in every mode, into a scratch game
// folder that sits inside a watched outer folder. Whatever the archive holds,
// nothing may be created, changed or removed outside the game folder, no link
// may be made inside it, and no temporary file may be left in the workspace.
// A fatal report ends the extraction by an exception, as the tests' front end
// does, so that the checks run after it too.
#include "app/front_end.h"
#include "app/null_front_end.h"
#include "patch/local_names.h"
#include "patch/rar_extract.h"
#include "platform/guarded_folder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Ended {};

NullFrontEnd::Options quietFrontEnd() {
  NullFrontEnd::Options options;
  options.onEnd = [](int) { throw Ended{}; };
  return options;
}

void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_rar_extract: %s\n", what);
  std::abort();
}

// Every entry below FOLDER (relative names, "name@" for links, "name/" for folders).
void walk(const std::string &folder, const std::string &prefix, std::vector<std::string> &out) {
  DIR *dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out.push_back(prefix + name + "@");
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back(prefix + name + "/");
      walk(path, prefix + name + "/", out);
    } else {
      out.push_back(prefix + name);
    }
  }
  closedir(dir);
}

void removeAll(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    walk(path, "", names);
    // Deepest first: walk lists a folder before what it holds.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      std::string name = *it;
      if (name.back() == '/' || name.back() == '@') name.pop_back();
      const std::string full = path + "/" + name;
      if (it->back() == '/')
        rmdir(full.c_str());
      else
        unlink(full.c_str());
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void writeWhole(const std::string &path, const void *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  check(f && (size == 0 || std::fwrite(data, 1, size, f) == size) && std::fclose(f) == 0, "cannot write a file");
}

struct Scratch {
  std::string outer, game;
  std::vector<std::string> outerTree;
  Scratch() {
    char name[] = "/tmp/fuzz-rar-extract-XXXXXX";
    check(mkdtemp(name) != nullptr, "no scratch folder");
    // Deep enough that a climb of several levels still lands in the watched part.
    outer = std::string(name) + "/outer";
    game = outer + "/a/b/c/game";
    check(mkdir(outer.c_str(), 0755) == 0, "mkdir");
    for (const char *sub : {"/a", "/a/b", "/a/b/c"})
      check(mkdir((outer + sub).c_str(), 0755) == 0, "mkdir");
    writeWhole(outer + "/victim.txt", "victim", 6);
    writeWhole(outer + "/a/b/victim.txt", "victim", 6);
    writeWhole(outer + "/a/b/c/victim.txt", "victim", 6);
    check(mkdir(game.c_str(), 0755) == 0, "mkdir");
    check(chdir(game.c_str()) == 0, "chdir");
    walk(std::string(name), "", outerTree);
  }
  std::string root() const { return outer.substr(0, outer.size() - std::strlen("/outer")); }
};

// The game folder as each run starts: a game file in Windows spelling and the
// workspace.
void resetGame(const Scratch &s) {
  DIR *dir = opendir(s.game.c_str());
  check(dir != nullptr, "cannot list the game folder");
  std::vector<std::string> names;
  while (dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string &name : names)
    removeAll(s.game + "/" + name);
  check(mkdir((s.game + "/Data").c_str(), 0755) == 0, "mkdir");
  writeWhole(s.game + "/Data/Foo.TXT", "game", 4);
  check(mkdir((s.game + "/patcher").c_str(), 0755) == 0, "mkdir");
}

// The entries of TREE that are not inside the game folder.
std::vector<std::string> outsideOf(const std::vector<std::string> &tree) {
  const std::string gamePrefix = "outer/a/b/c/game/";
  std::vector<std::string> out;
  for (const std::string &entry : tree)
    if (entry.compare(0, gamePrefix.size(), gamePrefix) != 0) out.push_back(entry);
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  static Scratch scratch;
  static NullFrontEnd front(quietFrontEnd());
  setFrontEnd(&front);
  resetGame(scratch);
  writeWhole(scratch.game + "/p.rar", data, size);

  const RarMode modes[] = {RarMode::GameFolder, RarMode::Vfs, RarMode::Workspace};
  RarExtractRequest request;
  request.patchPath = "p.rar";
  request.mode = modes[size % 3];
  request.vfsArchiveName = "data.vfs";
  const platform::GuardedFolder game = platform::GuardedFolder::current();
  request.addToVfs = [&](const RarItem &item) {
    // What is handed over is a complete file inside the workspace.
    const auto st = game.stat(item.diskPath);
    check(st && st->type == platform::EntryType::File, "a VFS item that is not a file");
    check(item.diskPath.rfind("patcher\\", 0) == 0, "a VFS item outside the workspace");
    // The library opens the path as given: it is spelled as on disk.
    std::string spelled = item.diskPath;
    std::replace(spelled.begin(), spelled.end(), '\\', '/');
    check(game.resolve(item.diskPath) == spelled, "a VFS item handed on in a spelling the disk does not have");
    return true;
  };
  request.onUnpacked = [&](const RarItem &item) {
    const auto st = game.stat(item.diskPath);
    check(st && st->type == platform::EntryType::File, "an unpacked item that is not a file");
  };
  RunOwnedNames owned;
  owned.mainArchive = "data.grf";
  owned.skinFolder = "skin_pelora";
  request.ownedNames = &owned;
  try {
    extractRarPatch(game, request);
  } catch (const Ended &) {
  }

  // Nothing changed outside the game folder.
  std::vector<std::string> tree;
  walk(scratch.root(), "", tree);
  const std::string gamePrefix = "outer/a/b/c/game/";
  for (const std::string &entry : tree) {
    if (entry.compare(0, gamePrefix.size(), gamePrefix) != 0) continue;
    check(entry.back() != '@', "a link was made in the game folder");
    check(entry.compare(0, gamePrefix.size() + 12, gamePrefix + "patcher/tmp/") != 0 ||
              entry.size() == gamePrefix.size() + 12,
          "a temporary file was left in the workspace");
  }
  check(outsideOf(tree) == outsideOf(scratch.outerTree), "the tree outside the game folder changed");
  for (const char *victim : {"/victim.txt", "/a/b/victim.txt", "/a/b/c/victim.txt"}) {
    struct stat st;
    check(stat((scratch.outer + victim).c_str(), &st) == 0 && st.st_size == 6, "a file outside was changed");
  }
  return 0;
}
