#include "platform/module_folders.h"

#include "platform/file_ops.h"

#include <filesystem>

#ifndef PELORA_PRIVATE_LIBDIR
#define PELORA_PRIVATE_LIBDIR "../lib/peloraonline"
#endif

#ifndef PELORA_DATADIR
#define PELORA_DATADIR "../share/peloraonline"
#endif

namespace platform {

// Folder names are UTF-8 on every system (on Windows a plain path would be
// read in the ANSI code page).
std::string privateLibraryFolder() {
  return (std::filesystem::u8path(programFolder()) / PELORA_PRIVATE_LIBDIR).lexically_normal().u8string();
}

std::string installedDataFolder() {
  return (std::filesystem::u8path(programFolder()) / PELORA_DATADIR).lexically_normal().u8string();
}

std::vector<std::string> moduleFolders() { return {programFolder(), privateLibraryFolder()}; }

} // namespace platform
