#pragma once
// The program's one VFS controller. The full build's programs make it first
// thing in main (in place of a global made before main); the Classic build
// never links this.
#include "app/failure.h"
#include "vfs/vfs_controler.h"

#include <string>
#include <vector>

// What a start gives: the access to hand the patch run, or the failure that
// ends the program's start (its box text and exit status), with no access.
struct VfsStart {
  VfsAccess *access = nullptr;
  MaybeFailure failure;
};

// Makes the global controller, binding the library from the default folders
// (or FOLDERS); a binding failure is handed back. Where no library of this
// system is found but the game folder (the working folder) holds the game's
// Windows library, HarrowVFS.dll, that one is bound through
// pelora-vfs-host.exe under Wine (vfs/host_vfs_access.h), the helper found in
// the program's folders (or HOST_FOLDERS); the access then talks to it, and
// the global controller stays none. Only what is cheap is checked here (Wine
// and the helper are there, the helper could be started): the helper's
// greeting is awaited at the access's first call, the opening of the index,
// and a failure there is the access's failure (VfsAccess::failure).
VfsStart startVfsController();
VfsStart startVfsController(const std::vector<std::string> &folders);
VfsStart startVfsController(const std::vector<std::string> &folders, const std::vector<std::string> &hostFolders);

// As startVfsController(), for the launcher window: when the library cannot
// be loaded, the message's first line is followed by the file looked for and
// the folders searched.
VfsStart startVfsControllerForWindow();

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
