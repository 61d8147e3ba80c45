// PeloraOnline.exe: the launcher window with the game's VFS access.
#include "app/failure.h"
#include "vfs/vfs_start.h"
#include "win32/launcher_startup.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  LauncherHooks hooks;
  // The game's VFS library, bound before anything else; a binding failure
  // ends the program here.
  hooks.bindVfs = [] {
    VfsStart started = startVfsControllerForWindow();
    if (started.failure) endWithFailure(*started.failure);
    return started.access;
  };
  return runLauncher(Variant::Pelora, instance, showCommand, hooks);
}
