#include "platform/archive_file.h"

#include "platform/win/wide_text.h"

#include <windows.h>

#include <archive_entry.h>

#include <cstring>

namespace platform {

namespace {

bool validUtf8(const char *text) {
  const int n = static_cast<int>(std::strlen(text));
  return n == 0 || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, n, nullptr, 0) > 0;
}

} // namespace

// A name stored as Unicode is held wide: its multibyte form is NULL for names
// outside the ANSI code page, so it is read wide. A name stored as plain bytes
// is held as those bytes, which the wide form would read in the ANSI code page;
// they are taken as they are when they are UTF-8, as on the other systems.
std::optional<std::string> archiveEntryName(struct archive_entry *entry) {
  const char *bytes = archive_entry_pathname(entry);
  if (bytes && validUtf8(bytes)) return std::string(bytes);
  const wchar_t *name = archive_entry_pathname_w(entry);
  if (name) return win::narrow(name);
  if (bytes) return std::string(bytes);
  return std::nullopt;
}

ArchiveNameScope::ArchiveNameScope() = default;

ArchiveNameScope::~ArchiveNameScope() = default;

} // namespace platform
