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
static std::optional<std::string> nameOf(const char *bytes, const wchar_t *wide) {
  if (bytes && validUtf8(bytes)) return std::string(bytes);
  if (wide) return win::narrow(wide);
  if (bytes) return std::string(bytes);
  return std::nullopt;
}

std::optional<std::string> archiveEntryName(struct archive_entry *entry) {
  return nameOf(archive_entry_pathname(entry), archive_entry_pathname_w(entry));
}

std::optional<std::string> archiveEntryLinkSource(struct archive_entry *entry) {
  return nameOf(archive_entry_hardlink(entry), archive_entry_hardlink_w(entry));
}

ArchiveNameScope::ArchiveNameScope() = default;

ArchiveNameScope::~ArchiveNameScope() = default;

} // namespace platform
