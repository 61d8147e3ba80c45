#pragma once
// Where a program finds the modules it loads (the VFS library, the notice
// page's web view): its own folder, as in the build tree, then the private
// library folder of an installed tree, <prefix>/lib/peloraonline beside
// <prefix>/bin. Both follow from the program's own path, so an installed
// tree works wherever it was unpacked.
#include <string>
#include <vector>

namespace platform {

// The private library folder of the tree the running program belongs to.
std::string privateLibraryFolder();

// The shared data folder of an installed tree (the default skin lies there):
// <prefix>/share/peloraonline beside <prefix>/bin on Linux, the programs' own
// patcher\ folder on Windows. UTF-8.
std::string installedDataFolder();

// The program's own folder, then privateLibraryFolder().
std::vector<std::string> moduleFolders();

} // namespace platform
