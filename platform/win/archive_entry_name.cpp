#include "platform/archive_file.h"

#include "platform/win/wide_text.h"

#include <archive_entry.h>

namespace platform {

// The wide name: the multibyte one is NULL for names outside the ANSI code
// page.
std::optional<std::string> archiveEntryName(struct archive_entry *entry) {
  const wchar_t *name = archive_entry_pathname_w(entry);
  if (!name) return std::nullopt;
  return win::narrow(name);
}

ArchiveNameScope::ArchiveNameScope() = default;

ArchiveNameScope::~ArchiveNameScope() = default;

} // namespace platform
