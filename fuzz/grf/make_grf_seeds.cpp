// Writes the fuzz target's seed corpus: small archives of every version and
// marker form, with encoded entries, directories and an empty table.
#include "grf_builder.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace grf_test;

// Builds each archive in memory with buildArchive and hands the bytes to the write lambda, which
// makes one file per archive in the folder given as the sole argument. The first loop varies
// version, marker and seed over a fixed set of four items; the second raises the entry count; two
// minimal archives end the run. The folder must exist, as a file stream creates none.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_grf_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  auto write = [&](const std::string &name, const std::string &bytes) {
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
  };
  // The pattern repeats after 251 bytes (i = 36 gives 252 % 251 = 1), so it compresses well yet is
  // not constant.
  std::string big(3000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 % 251);
  for (std::uint32_t version : {0x100u, 0x101u, 0x103u, 0x200u}) {
    ArchiveOptions options;
    options.version = version;
    options.sequenceMarker = version != 0x101;
    options.seed = version == 0x103 ? 77 : 0;
    const std::string bytes =
        buildArchive({fileItem("data\\a.txt", "alpha", version), fileItem("data\\map.gat", big, version, 0x05),
                      fileItem("data\\b.spr", big, version, 0x03, 4), dirItem("data\\dir")},
                     options);
    char name[32];
    std::snprintf(name, sizeof name, "version-%x", version);
    write(name, bytes);
  }
  // Large tables: 3,000 entries in both layouts, for runs with a large -max_len.
  for (std::uint32_t version : {0x103u, 0x200u}) {
    std::vector<Item> items;
    for (int i = 0; i < 3000; ++i) {
      char name[48];
      // The running number keeps all names distinct; i = 5 gives data\folder05\file0005.gat.
      std::snprintf(name, sizeof name, "data\\folder%02d\\file%04d.%s", i % 37, i, i % 5 ? "spr" : "gat");
      // Lengths cycle from 0 to 12, so every thirteenth entry is empty.
      items.push_back(
          fileItem(name, std::string(static_cast<std::size_t>(i % 13), 'a' + i % 26), version, i % 3 ? 0x01 : 0x03));
    }
    ArchiveOptions options;
    options.version = version;
    char name[32];
    std::snprintf(name, sizeof name, "many-%x", version);
    write(name, buildArchive(items, options));
  }
  write("empty-0x200", buildArchive({}));
  write("one-plain-0x200", buildArchive({fileItem("x", "xyz")}));
  return 0;
}
