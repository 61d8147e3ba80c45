// libarchive, the RAR reader, loaded at its first use rather than at start:
// a run that unpacks no RAR patch never maps it and the libraries it brings
// (libxml2, ICU, the compressors). The functions the program uses are defined
// here under libarchive's own names and forward to the library; the headers'
// declarations check that each one matches. A missing library ends the
// program with a message at that first use.
#include "platform/dynamic_library.h"

#include <archive.h>
#include <archive_entry.h>

#include <mutex>
#include <string>

static_assert(ARCHIVE_VERSION_NUMBER / 1000000 == 3, "libarchive 3 is libarchive.so.13");

namespace {

// "libarchive.so.13", or the DLL shipped beside the programs.
const std::string &soname() {
  static const std::string name = platform::sharedLibraryName("archive", 13);
  return name;
}

void *library() {
  static void *handle = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { handle = platform::loadRequiredLibrary(soname().c_str(), "the RAR reader"); });
  return handle;
}

// The library's own definition of NAME, of the type of ours (FUNCTION).
template <typename Function> Function lookUp(Function, const char *name) {
  return reinterpret_cast<Function>(platform::requiredSymbol(library(), soname().c_str(), name));
}

} // namespace

#define PELORA_FORWARD(result, name, parameters, arguments)                                                            \
  result name parameters {                                                                                             \
    static const auto real = lookUp(&name, #name);                                                                     \
    return real arguments;                                                                                             \
  }

PELORA_FORWARD(struct archive *, archive_read_new, (void), ())
PELORA_FORWARD(int, archive_read_support_format_rar, (struct archive * a), (a))
PELORA_FORWARD(int, archive_read_support_format_rar5, (struct archive * a), (a))
PELORA_FORWARD(int, archive_read_add_passphrase, (struct archive * a, const char *passphrase), (a, passphrase))
PELORA_FORWARD(int, archive_read_open2,
               (struct archive * a, void *client, archive_open_callback *opener, archive_read_callback *reader,
                archive_skip_callback *skipper, archive_close_callback *closer),
               (a, client, opener, reader, skipper, closer))
PELORA_FORWARD(int, archive_read_open_memory, (struct archive * a, const void *buffer, size_t size), (a, buffer, size))
PELORA_FORWARD(int, archive_read_next_header, (struct archive * a, struct archive_entry **entry), (a, entry))
PELORA_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void *buffer, size_t size), (a, buffer, size))
PELORA_FORWARD(int, archive_read_data_block,
               (struct archive * a, const void **buffer, size_t *size, la_int64_t *offset), (a, buffer, size, offset))
PELORA_FORWARD(int, archive_read_data_skip, (struct archive * a), (a))
PELORA_FORWARD(int, archive_read_free, (struct archive * a), (a))
PELORA_FORWARD(const char *, archive_error_string, (struct archive * a), (a))
PELORA_FORWARD(int, archive_errno, (struct archive * a), (a))
PELORA_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
PELORA_FORWARD(const char *, archive_entry_hardlink, (struct archive_entry * e), (e))
PELORA_FORWARD(const wchar_t *, archive_entry_hardlink_w, (struct archive_entry * e), (e))
PELORA_FORWARD(int, archive_entry_is_data_encrypted, (struct archive_entry * e), (e))
PELORA_FORWARD(time_t, archive_entry_mtime, (struct archive_entry * e), (e))
PELORA_FORWARD(int, archive_entry_mtime_is_set, (struct archive_entry * e), (e))
PELORA_FORWARD(long, archive_entry_mtime_nsec, (struct archive_entry * e), (e))
PELORA_FORWARD(const char *, archive_entry_pathname, (struct archive_entry * e), (e))
PELORA_FORWARD(const wchar_t *, archive_entry_pathname_w, (struct archive_entry * e), (e))
PELORA_FORWARD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
PELORA_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
PELORA_FORWARD(int, archive_entry_size_is_set, (struct archive_entry * e), (e))
