#pragma once
// Small GRF helpers for tests of whole runs: an archive built from a name to
// content table, and an archive read back into one with the GRF reader.
#include "grf/grf_archive.h"
#include "grf/grf_builder.h"

#include <map>
#include <string>
#include <vector>

namespace grf_test {

// A version 0x200 archive with one plain file entry per row, in name order.
inline std::string grfOf(const std::map<std::string, std::string> &files) {
  std::vector<Item> items;
  for (const auto &[name, content] : files)
    items.push_back(fileItem(name, content));
  return buildArchive(items);
}

// Every file entry of the archive at PATH with its content, read back with
// the GRF reader; {"<error>", text} when it cannot be opened.
inline std::map<std::string, std::string> contentsOf(const std::string &path) {
  std::map<std::string, std::string> out;
  GrfError error{};
  GrfArchive *archive = grf_archive_open(path.c_str(), "rb", &error);
  if (!archive) return {{"<error>", grf_error_text(error)}};
  for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
    std::uint32_t size = 0;
    const std::uint8_t *data = grf_index_get(archive, i, &size, &error);
    out[archive->entries[i].name] = data ? std::string(reinterpret_cast<const char *>(data), size) : "<no data>";
  }
  grf_archive_close(archive);
  return out;
}

} // namespace grf_test
