// Opens arbitrary bytes as a GRF archive and extracts every file entry: into
// memory through grf_index_extract_to, and into a scratch folder through
// grf_index_extract. An extraction that succeeds must give exactly the real
// size, the same bytes both ways, and what grf_index_get inflates without an
// error; one that fails must say why and leave no file behind.
#include "grf/grf_archive.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The most content kept per entry: beyond it the sink says no, as a full disk would.
constexpr std::size_t kMaxContent = 8u << 20;

struct Scratch {
  std::string input, folder;
  Scratch() {
    char name[] = "/tmp/fuzz-grf-extract-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    folder = name;
    input = folder + "/input.grf";
  }
};

// Files in the scratch folder other than the input.
int strayFiles(const Scratch &s) {
  int count = 0;
  DIR *dir = opendir(s.folder.c_str());
  if (!dir) std::abort();
  while (dirent *item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != ".." && name != "input.grf") ++count;
  }
  closedir(dir);
  return count;
}

std::string readWhole(const std::string &path) {
  std::string out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
    out.append(buffer, n);
  std::fclose(f);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  static Scratch scratch;
  FILE *f = std::fopen(scratch.input.c_str(), "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();

  GrfError error;
  GrfArchive *archive = grf_archive_open(scratch.input.c_str(), "rb", &error);
  if (!archive) return 0;
  const std::string target = scratch.folder + "/out.bin";
  for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
    const GrfEntry entry = archive->entries[i];
    if (grf_entry_is_directory(entry)) {
      if (grf_index_extract_to(
              archive, i, [](const std::uint8_t *, std::size_t) { return true; }, &error) != 0 ||
          error.code != GRF_NO_DATA)
        std::abort();
      continue;
    }
    std::string memory;
    bool refused = false;
    const int inMemory = grf_index_extract_to(
        archive, i,
        [&](const std::uint8_t *piece, std::size_t n) {
          if (n == 0) std::abort(); // no empty pieces
          if (memory.size() + n > kMaxContent) {
            refused = true;
            errno = ENOSPC;
            return false;
          }
          memory.append(reinterpret_cast<const char *>(piece), n);
          return true;
        },
        &error);
    if (inMemory) {
      if (memory.size() != entry.real_size) std::abort();
    } else {
      if (error.code == GRF_OK || std::strlen(grf_error_text(error)) == 0) std::abort();
      if (memory.size() > entry.real_size) std::abort(); // nothing beyond the real size is handed over
      if (refused && (error.code != GRF_LIBC || error.saved_errno != ENOSPC)) std::abort();
    }
    if (refused) continue; // too large to compare in memory

    // The file road agrees with the memory road, and a failure leaves nothing.
    const int toFile = grf_index_extract(archive, i, target.c_str(), &error);
    if (toFile != inMemory) std::abort();
    if (toFile) {
      if (readWhole(target) != memory) std::abort();
      if (std::remove(target.c_str()) != 0) std::abort();
    }
    if (strayFiles(scratch) != 0) std::abort();

    // The whole-entry reader inflates the same bytes when it reports no error.
    if (inMemory && entry.real_size <= kMaxContent) {
      GrfError whole;
      std::uint32_t length = 0;
      const std::uint8_t *content = grf_index_get(archive, i, &length, &whole);
      if (content && whole.code == GRF_OK &&
          (length != memory.size() || std::memcmp(content, memory.data(), length) != 0))
        std::abort();
    }
  }
  grf_archive_close(archive);
  return 0;
}
