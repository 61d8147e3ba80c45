/*
 * Opens archives and raw file descriptors on demand, caches each under its path string and holds
 * them until close_all, which the destructor also runs. Merging puts bare archive pointers into an
 * entry map, so sources opened here dangle there once close_all has run. Views are separate: each
 * is mapped from a descriptor and lasts until its own unmap_view.
 */
#include "grf/grf_merge_set.h"

#include "platform/win_path.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const int fd = ::open(platform::nativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    // close may overwrite errno, which the repack reads for its failure message.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  ArchiveMapping mapping;
  mapping.fd = fd;
  mapping.size = static_cast<std::uint64_t>(st.st_size);
  // Map nodes do not move on a rehash, so this pointer stays valid while other paths are added,
  // until close_all.
  return &mappings.emplace(path, mapping).first->second;
}

void GrfMergeSet::close_all() {
  for (auto &item : archives)
    grf_archive_close(item.second);
  archives.clear();
  for (auto &item : mappings)
    ::close(item.second.fd);
  mappings.clear();
}

bool map_view(const ArchiveMapping &mapping, std::uint64_t position, std::uint64_t length, MappedView &view) {
  view = MappedView{};
  // Subtracting after the first test keeps a huge length from wrapping around, as position +
  // length could.
  if (position > mapping.size || length > mapping.size - position) {
    errno = EINVAL; // a view past the end of the file would fault when read
    return false;
  }
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap takes only page-aligned offsets. With 4096-byte pages, position 5000 and length 100 give
  // start 4096, span 1004 and data at base + 904.
  const std::uint64_t start = position - position % page;
  const std::uint64_t span = position - start + length;
  void *base =
      ::mmap(nullptr, static_cast<std::size_t>(span), PROT_READ, MAP_SHARED, mapping.fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) return false;
  ::madvise(base, static_cast<std::size_t>(span), MADV_SEQUENTIAL);
  view.base = base;
  view.length = static_cast<std::size_t>(span);
  view.data = static_cast<const std::uint8_t *>(base) + (position - start);
  return true;
}

void unmap_view(MappedView &view) {
  // munmap needs the page-aligned base and full span, not data; the reset makes a second call do
  // nothing.
  if (view.base) ::munmap(view.base, view.length);
  view = MappedView{};
}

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
