// Opens arbitrary bytes as a GRF archive and reads every entry the way the
// launcher does: lookup, stored bytes, content, extraction, and a repack
// whose output must open again with the same entries.
#include "app/front_end.h"
#include "app/null_front_end.h"
#include "grf/grf_archive.h"
#include "grf/grf_merge_set.h"
#include "grf/grf_repack.h"
#include "platform/file.h"
#include "platform/guarded_folder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>

namespace {

// The reader never ends the program.
NullFrontEnd::Options quietFrontEnd() {
  NullFrontEnd::Options options;
  options.onEnd = [](int) { std::abort(); };
  return options;
}

// In-memory files reachable by path, so the reader opens them like any file.
struct MemoryFile {
  platform::File file;
  std::string path;
  explicit MemoryFile(const char *name) : file(memfd_create(name, 0)) {
    if (!file.valid()) std::abort();
    path = "/proc/self/fd/" + std::to_string(file.native());
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  static NullFrontEnd front(quietFrontEnd());
  static MemoryFile input("grf-input"), output("grf-output");
  setFrontEnd(&front);
  if (!input.file.truncate(0) || !input.file.writeAt(data, size, 0)) std::abort();

  GrfError error;
  GrfArchive *archive = grf_archive_open(input.path.c_str(), "rb", &error);
  if (!archive) {
    if (error.code == 0) std::abort(); // a failure always says why
    if (std::strlen(grf_error_text(error)) == 0) std::abort();
    return 0;
  }
  std::uint32_t files = 0;
  for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
    GrfEntry &entry = archive->entries[i];
    if (strnlen(entry.name, 256) > 255) std::abort();
    std::uint32_t index = 0;
    if (!grf_index_lookup(archive, entry.name, &index) || index > i) std::abort();
    if (grf_entry_is_directory(entry)) continue;
    ++files;
    if (std::uint64_t{entry.position} + entry.aligned_size > archive->file_size) std::abort();
    std::uint32_t stored = 0, real = 0, length = 0;
    grf_index_get_z(archive, i, &stored, &real, &error);
    if (const std::uint8_t *content = grf_index_get(archive, i, &length, &error)) {
      if (content[length] != 0) std::abort();
    }
    grf_index_extract(archive, i, "/dev/null", &error);
  }

  // A repack of what was read must itself be an archive with the same names.
  GrfMergeSet set;
  GrfEntryMap map;
  merge_archive_entries(map, archive);
  if (repack_archive(platform::GuardedFolder::current(), set, map, output.path)) {
    GrfArchive *back = grf_archive_open(output.path.c_str(), "rb", &error);
    if (!back || back->entry_count > files) std::abort();
    // Every name whose first entry is a file was written, with the same content.
    for (const auto &item : map) {
      std::uint32_t sourceIndex = 0, backIndex = 0;
      const GrfEntry *first = grf_index_lookup(archive, item.first.c_str(), &sourceIndex);
      if (grf_entry_is_directory(*first)) continue;
      if (!grf_index_lookup(back, item.first.c_str(), &backIndex)) std::abort();
      std::uint32_t sourceLength = 0, backLength = 0;
      const std::uint8_t *a = grf_index_get(archive, sourceIndex, &sourceLength, &error);
      const std::uint8_t *b = grf_index_get(back, backIndex, &backLength, &error);
      if (a && b && (sourceLength != backLength || std::memcmp(a, b, sourceLength) != 0)) std::abort();
    }
    grf_archive_close(back);
  }
  set.close_all();
  grf_archive_close(archive);
  return 0;
}
