/*
 * Keeps one controller and its access adapter for the whole process and replaces both on each
 * start. A start that cannot bind the library reports it and returns null; otherwise it returns a
 * pointer that stays owned here and is valid only until the next start or stop.
 */
#include "vfs/vfs_start.h"

#include "app/report.h"

#include <filesystem>
#include <memory>

namespace {

// Destroyed at program end, which unloads the library.
std::unique_ptr<VFS_Controler> globalController;
// Refers to *globalController, so it must go first; being declared later, it is also destroyed
// first at program end.
std::unique_ptr<ControllerVfsAccess> globalAccess;

VfsAccess *start(const std::vector<std::string> &folders, bool sayWhere) {
  stopVfsController();
  try {
    globalController = std::make_unique<VFS_Controler>(folders);
  } catch (const VFS_Controler::VFS_Exception &e) {
    // Only the library's own absence gets the search report; a missing
    // function names itself.
    const bool notLoaded = std::string(e.what()).rfind("Impossible de charger", 0) == 0;
    if (sayWhere && notLoaded)
      reportError(1, "%s\n%s", e.what(), vfsLibrarySearchReport(folders).c_str());
    else
      reportError(1, "%s", e.what());
    // The old pair was stopped before the attempt, so vfsController() and vfsAccess() now give
    // null as well.
    return nullptr; // only when the front end lets the process go on
  }
  globalAccess = std::make_unique<ControllerVfsAccess>(*globalController);
  return globalAccess.get();
}

} // namespace

VfsAccess *startVfsController() { return start(defaultVfsLibraryFolders(), false); }

VfsAccess *startVfsController(const std::vector<std::string> &folders) { return start(folders, false); }

VfsAccess *startVfsControllerForWindow() { return start(defaultVfsLibraryFolders(), true); }

std::string vfsLibrarySearchReport(const std::vector<std::string> &folders) {
  std::string text = std::string("The game's VFS library ") + kVfsLibraryFileName + " was looked for in:";
  for (const std::string &folder : folders) {
    text += "\n  " + folder;
    std::error_code ec;
    // With ec, a check that fails gives false instead of throwing, so that folder is listed
    // without the note.
    if (std::filesystem::exists(std::filesystem::path(folder) / kVfsLibraryFileName, ec))
      text += std::string(" (") + kVfsLibraryFileName + " is there but could not be loaded)";
  }
  text += std::string("\nPut ") + kVfsLibraryFileName + " in the game folder.";
  return text;
}

VFS_Controler *vfsController() { return globalController.get(); }

VfsAccess *vfsAccess() { return globalAccess.get(); }

void stopVfsController() {
  globalAccess.reset();
  globalController.reset();
}
