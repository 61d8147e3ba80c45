// PeloraOnline.exe: the launcher window with the game's VFS access.
#include "vfs/vfs_start.h"
#include "win32/launcher_startup.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  LauncherHooks hooks;
  hooks.bindVfs = [] { return startVfsControllerForWindow(); };
  return runLauncher(Variant::Pelora, instance, showCommand, hooks);
}
