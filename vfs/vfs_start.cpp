#include "vfs/vfs_start.h"

#include "app/report.h"

#include <memory>

namespace {

// Destroyed at program end, which unloads the library.
std::unique_ptr<VFS_Controler> globalController;
std::unique_ptr<ControllerVfsAccess> globalAccess;

VfsAccess *start(const std::vector<std::string> &folders) {
  stopVfsController();
  try {
    globalController = std::make_unique<VFS_Controler>(folders);
  } catch (const VFS_Controler::VFS_Exception &e) {
    reportError(1, "%s", e.what());
    return nullptr; // only when the front end lets the process go on
  }
  globalAccess = std::make_unique<ControllerVfsAccess>(*globalController);
  return globalAccess.get();
}

} // namespace

VfsAccess *startVfsController() { return start(defaultVfsLibraryFolders()); }

VfsAccess *startVfsController(const std::vector<std::string> &folders) { return start(folders); }

VFS_Controler *vfsController() { return globalController.get(); }

VfsAccess *vfsAccess() { return globalAccess.get(); }

void stopVfsController() {
  globalAccess.reset();
  globalController.reset();
}
