// Writes indexes the stand-in library makes into a folder, as fuzz seeds:
// additions, replacements, removals, several archives, a rewritten index, a
// torn last record.
//   make_vfs_index_seeds FOLDER
#include "vfs/standin/standin_store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

// Drives a real store in a temporary work folder and copies its index to the output folder at
// chosen moments. Each store lives in its own block, so it is closed before the index is read. The
// second block continues from the first one's index.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_vfs_index_seeds FOLDER\n");
    return 2;
  }
  // Made absolute before the working folder changes below; a relative argument would otherwise
  // point into the work folder.
  const fs::path out = fs::absolute(argv[1]);
  fs::create_directories(out);
  const fs::path work = fs::temp_directory_path() / "make-vfs-index-seeds";
  fs::remove_all(work);
  fs::create_directories(work);
  fs::current_path(work);
  auto slurp = [](const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto save = [&](const std::string &name, const std::string &bytes) {
    std::ofstream(out / name, std::ios::binary) << bytes;
  };
  std::ofstream("in.bin", std::ios::binary) << std::string(100, 'x');
  {
    if (!vfs_standin::Store::create("data.idx", {"3DDATA.VFS", "B.VFS"}, nullptr)) return 1;
    auto store = vfs_standin::Store::open("data.idx", true, nullptr);
    store->add("3DDATA.VFS", "in.bin", "3DDATA\\STB\\LIST.STB");
    store->add("B.VFS", "in.bin", "B\\X");
    // Adds a name already present, which gives the replacement case.
    store->add("3DDATA.VFS", "in.bin", "3DDATA\\STB\\LIST.STB");
    store->remove("B\\X");
  }
  const std::string journal = slurp("data.idx");
  save("journal", journal);
  // A record starts with eight bytes of length and checksum, so losing 5 leaves it incomplete, not
  // absent.
  save("torn-last-record", journal.substr(0, journal.size() - 5));
  save("zeros-after", journal + std::string(32, '\0'));
  {
    auto store = vfs_standin::Store::open("data.idx", true, nullptr);
    // Every addition replaces the previous one, so 1,100 of them leave a single live entry under
    // this name.
    for (int i = 0; i < 1100; ++i)
      store->add("3DDATA.VFS", "in.bin", "same");
  }
  save("rewritten", slurp("data.idx"));
  // Steps out of the work folder before it is deleted.
  fs::current_path("/");
  fs::remove_all(work);
  return 0;
}
