#pragma once
// What carries GRF-kind patches from patch application to the repack: the
// ordered map from entry name to source, and the merge set that owns the
// patch archives and the read-only file mappings the repack copies from.
#include "grf/grf_archive.h"
#include "platform/file.h"
#include "platform/file_mapping.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

// Entry name (bytes as stored in the table) -> source archive, or none for a
// loose file on disk whose path is the key. std::string compares its bytes as
// unsigned values, a prefix first, so the order is the byte-wise one and
// letter case matters.
using GrfEntryMap = std::map<std::string, GrfArchive *>;

// One archive file opened read-only for the repack: the open file and its
// size. The repack reads stored bytes from it at their offsets through
// reused buffers; map_view maps a view of it for callers that want one.
struct ArchiveMapping {
  platform::File file;
  std::uint64_t size = 0;
};

// A read-only view of part of a mapping; DATA points at the position asked for.
struct MappedView {
  platform::FileMapping mapping;
  const std::uint8_t *data = nullptr;
};

class GrfMergeSet {
public:
  GrfMergeSet() = default;
  ~GrfMergeSet();
  GrfMergeSet(const GrfMergeSet &) = delete;
  GrfMergeSet &operator=(const GrfMergeSet &) = delete;

  // The archive opened ("rb") for PATH, opened once and cached. Throws the
  // reader's GrfError when it cannot be opened; nothing is cached then.
  GrfArchive *open_archive(const std::string &path);

  // The mapping of the file at PATH, made once and cached; none when the file
  // cannot be opened, is empty or cannot be mapped (nothing is cached then, so
  // a later call tries again).
  const ArchiveMapping *get_mapping(const std::string &path);

  // Closes every archive and mapping; the set can be filled again afterwards.
  void close_all();

  std::size_t archiveCount() const { return archives.size(); }
  std::size_t mappingCount() const { return mappings.size(); }

private:
  std::unordered_map<std::string, GrfArchive *> archives;
  std::unordered_map<std::string, ArchiveMapping> mappings;
};

// Maps LENGTH bytes at POSITION of MAPPING; false (errno set) when that fails
// or lies outside the file.
bool map_view(const ArchiveMapping &mapping, std::uint64_t position, std::uint64_t length, MappedView &view);
void unmap_view(MappedView &view);

// Maps every file entry of ARCHIVE, in table order, to ARCHIVE (replacing an
// earlier source); directories are passed over. Returns the count entered.
std::uint32_t merge_archive_entries(GrfEntryMap &map, GrfArchive *archive);

// Erases NAME; 1 when it was there, else 0.
int remove_entry(GrfEntryMap &map, const std::string &name);
