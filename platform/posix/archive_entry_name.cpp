#include "platform/archive_file.h"

#include <archive_entry.h>

#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <locale.h>

namespace platform {

// The multibyte name, in the UTF-8 locale of the scope.
std::optional<std::string> archiveEntryName(struct archive_entry *entry) {
  const char *name = archive_entry_pathname(entry);
  if (!name) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> archiveEntryLinkSource(struct archive_entry *entry) {
  const char *name = archive_entry_hardlink(entry);
  if (!name) return std::nullopt;
  return std::string(name);
}

ArchiveNameScope::ArchiveNameScope() {
  const char *codeset = nl_langinfo(CODESET);
  if (codeset && std::strcmp(codeset, "UTF-8") == 0) return;
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return;
  locale_ = utf8;
  previous_ = uselocale(utf8);
}

ArchiveNameScope::~ArchiveNameScope() {
  if (!locale_) return;
  uselocale(static_cast<locale_t>(previous_));
  freelocale(static_cast<locale_t>(locale_));
}

} // namespace platform
