#include "grf/grf_merge_set.h"

#include "platform/win_path.h"

#include <cerrno>
#include <iterator>

GrfMergeSet::~GrfMergeSet() { close_all(); }

GrfArchive *GrfMergeSet::open_archive(const std::string &path) {
  const auto found = archives.find(path);
  if (found != archives.end()) return found->second;
  GrfError error;
  GrfArchive *archive = grf_archive_open(platform::nativePath(path).c_str(), "rb", &error);
  if (!archive) throw error;
  // The mapping of this archive is later asked for under its path field.
  archives.emplace(path, archive);
  return archive;
}

const ArchiveMapping *GrfMergeSet::get_mapping(const std::string &path) {
  const auto found = mappings.find(path);
  if (found != mappings.end()) return &found->second;
  ArchiveMapping mapping;
  mapping.file = platform::File::openForReading(platform::nativePath(path));
  if (!mapping.file.valid()) return nullptr;
  const std::optional<std::uint64_t> size = mapping.file.size();
  if (!size) return nullptr;
  if (!mapping.file.isRegular() || *size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  mapping.size = *size;
  return &mappings.emplace(path, std::move(mapping)).first->second;
}

void GrfMergeSet::close_all() {
  for (auto &item : archives)
    grf_archive_close(item.second);
  archives.clear();
  mappings.clear(); // closes the files
}

bool map_view(const ArchiveMapping &mapping, std::uint64_t position, std::uint64_t length, MappedView &view) {
  view = MappedView{};
  if (position > mapping.size || length > mapping.size - position) {
    errno = EINVAL; // a view past the end of the file would fault when read
    return false;
  }
  view.mapping = platform::FileMapping::map(mapping.file, position, static_cast<std::size_t>(length));
  if (!view.mapping.valid()) return false;
  view.data = view.mapping.data();
  return true;
}

void unmap_view(MappedView &view) { view = MappedView{}; }

std::uint32_t merge_archive_entries(GrfEntryMap &map, GrfArchive *archive) {
  std::uint32_t count = 0;
  // Tables are often in name order: each name is then tried right after the
  // one entered before it, which costs no search.
  auto hint = map.end();
  for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
    const GrfEntry &entry = archive->entries[i];
    if (grf_entry_is_directory(entry)) continue;
    hint = std::next(map.insert_or_assign(hint, entry.name, archive));
    // A name that replaces an earlier source counts too, so the result can exceed the map's
    // growth.
    ++count;
  }
  return count;
}

int remove_entry(GrfEntryMap &map, const std::string &name) { return map.erase(name) ? 1 : 0; }
