// PeloraOnline: the launcher window with the game's VFS access.
#include "app/version_record.h"
#include "gtk/launcher_startup.h"
#include "vfs/vfs_start.h"

PELORA_FULL_VERSION_RECORD();

int main() {
  LauncherHooks hooks;
  hooks.bindVfs = [] { return startVfsControllerForWindow(); };
  return runLauncher(Variant::Pelora, hooks);
}
