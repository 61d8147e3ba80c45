#pragma once
// The program's one VFS controller. The full build's programs make it first
// thing in main (in place of a global made before main); the Classic build
// never links this.
#include "vfs/vfs_controler.h"

#include <string>
#include <vector>

// Makes the global controller, binding the library from the default folders
// (or FOLDERS). A binding failure is a fatal reportError with the exception's
// message, which ends the process. Returns the access to hand the patch run.
// Where no library of this system is found but the game folder (the working
// folder) holds the game's Windows library, HarrowVFS.dll, that one is bound
// through pelora-vfs-host.exe under Wine (vfs/host_vfs_access.h), the helper
// found in the program's folders (or HOST_FOLDERS); the access then talks to
// it, and the global controller stays none.
VfsAccess *startVfsController();
VfsAccess *startVfsController(const std::vector<std::string> &folders);
VfsAccess *startVfsController(const std::vector<std::string> &folders, const std::vector<std::string> &hostFolders);

// As startVfsController(), for the launcher window: when the library cannot
// be loaded, the message's first line is followed by the file looked for and
// the folders searched.
VfsAccess *startVfsControllerForWindow();

// Those lines: "HarrowVFS.so was looked for in: ..." for FOLDERS, each marked
// when a file of that name is there but could not be loaded.
std::string vfsLibrarySearchReport(const std::vector<std::string> &folders);

// The global controller, or nullptr before startVfsController succeeded.
VFS_Controler *vfsController();
// The patch run's access to it, or nullptr.
VfsAccess *vfsAccess();

// Destroys the global controller (unloads the library, or ends the helper)
// before program end.
void stopVfsController();
