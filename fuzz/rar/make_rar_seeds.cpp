// Writes RAR 4 store archives with the shapes the extraction must hold
// against into the folder named on the command line: link chains, names that
// climb out, hard links, names in another case than the game's files.
#include "rar4_store_writer.h"

#include <cstdio>
#include <functional>
#include <string>

// Pairs each seed name with a function that adds entries to a writer, then runs the pairs in turn,
// one archive each. Entry order within a function matters: links come before the entries whose
// paths pass through them. The first archive that cannot be finished ends the run with status 1.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_rar_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  using Host = Rar4StoreWriter::Host;
  const std::pair<const char *, std::function<void(Rar4StoreWriter &)>> seeds[] = {
      {"link-chain-dot-dotdot",
       [](Rar4StoreWriter &w) {
         w.addSymlink("a", ".");
         // With a pointing at its own folder, a/b is really b beside it, so b\x.txt would land one
         // level up.
         w.addSymlink("a/b", "..");
         w.addFile("b\\x.txt", "x");
       }},
      {"link-chain-through-name",
       [](Rar4StoreWriter &w) {
         w.addSymlink("b", ".");
         // As text this target comes back to its start. Followed through b, which is ".", x lies
         // one level down and two ".." end one level above.
         w.addSymlink("c", "b/x/../..");
         w.addFile("c\\x.txt", "x");
       }},
      {"link-chain-deep",
       [](Rar4StoreWriter &w) {
         w.addSymlink("b", ".");
         // Five names against five ".." cancel out as text; with each b adding no depth, the path
         // ends four levels up.
         w.addSymlink("d", "b/b/b/b/x/../../../../..");
         w.addFolder("d\\made");
         w.addFile("d\\made\\x.txt", "x");
       }},
      {"link-then-file-of-its-name",
       [](Rar4StoreWriter &w) {
         w.addSymlink("up", "../../..");
         w.addFile("up\\victim.txt", "hostile");
         // Takes the link's own name, so the path to be written already exists as a link.
         w.addFile("up", "a file where the link was");
       }},
      {"climbing-names",
       [](Rar4StoreWriter &w) {
         w.addFile("..\\climb.txt", "x");
         w.addFile("a\\..\\..\\climb.txt", "x");
         w.addFile("/abs.txt", "x", Host::Unix);
         w.addFile("C:\\drive.txt", "x");
         w.addFile("kept.txt", "kept");
       }},
      {"case-variants",
       [](Rar4StoreWriter &w) {
         w.addFile("data\\foo.txt", "replaced");
         w.addFile("DATA\\NEW\\bar.txt", "new");
         w.addFolder("Data\\new");
         w.addFile("patcher\\error.log", "reserved");
       }},
      {"folders-and-files",
       [](Rar4StoreWriter &w) {
         w.addFolder("3DDATA");
         w.addFolder("3DDATA\\STB");
         w.addFile("3DDATA\\STB\\LIST.STB", "list");
         // Needs LIST.STB as a folder just after it was stored as a file.
         w.addFile("3DDATA\\STB\\LIST.STB\\inside", "file as folder");
         w.addFile("TOP.TXT", "top");
       }},
  };
  for (const auto &seed : seeds) {
    Rar4StoreWriter w(folder + "/" + seed.first + ".rar");
    seed.second(w);
    if (!w.finish()) {
      std::fprintf(stderr, "make_rar_seeds: cannot write %s\n", seed.first);
      return 1;
    }
  }
  return 0;
}
