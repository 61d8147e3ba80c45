#pragma once
// libarchive reading an open platform::File, and the names it gives, the
// same on every system.
#include "platform/file.h"

#include <cstddef>
#include <optional>
#include <string>

struct archive;
struct archive_entry;

namespace platform {

// Opens the reader A on FILE from its start, reading BLOCK_SIZE bytes at a
// time at their offsets (so that another thread may read the same file at its
// own offsets). FILE must stay open until A is freed. libarchive's result
// (ARCHIVE_OK on success).
int archiveReadOpenFile(struct archive *a, const File &file, std::size_t blockSize);

// The entry's path name in UTF-8; none when the archive gives none. Read
// within an ArchiveNameScope.
std::optional<std::string> archiveEntryName(struct archive_entry *entry);
// The name of the earlier entry a hard link entry copies, the same way; none
// for an entry that is no hard link.
std::optional<std::string> archiveEntryLinkSource(struct archive_entry *entry);

// While it lives, libarchive decodes the calling thread's entry names
// (RAR 4 Unicode names included) so that archiveEntryName gives UTF-8: a
// UTF-8 locale for the thread on POSIX systems; nothing on Windows, where
// names are read wide.
class ArchiveNameScope {
public:
  ArchiveNameScope();
  ~ArchiveNameScope();
  ArchiveNameScope(const ArchiveNameScope &) = delete;
  ArchiveNameScope &operator=(const ArchiveNameScope &) = delete;

private:
  void *locale_ = nullptr;
  void *previous_ = nullptr;
};

} // namespace platform
