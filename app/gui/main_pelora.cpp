// PeloraOnline: the launcher window with the game's VFS access.
#include "app/gui/launcher_startup.h"
#include "vfs/vfs_start.h"

int main() {
  LauncherHooks hooks;
  hooks.bindVfs = [] { return startVfsController(); };
  return runLauncher(Variant::Pelora, hooks);
}
