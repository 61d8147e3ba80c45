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

std::string privateLibraryFolder() {
  return (std::filesystem::path(programFolder()) / PELORA_PRIVATE_LIBDIR).lexically_normal().string();
}

std::string installedDataFolder() {
  return (std::filesystem::path(programFolder()) / PELORA_DATADIR).lexically_normal().string();
}

std::vector<std::string> moduleFolders() { return {programFolder(), privateLibraryFolder()}; }

} // namespace platform
