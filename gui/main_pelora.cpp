// PeloraOnline: the launcher window with the game's VFS access.
#include "app/version_record.h"
#include "gui/launcher_startup.h"
#include "vfs/vfs_start.h"

PELORA_VERSION_RECORD("PeloraOnline", "1.0.0.0", "1.0.0.0", "1, 0, 0, 0", "1, 0, 0, 0");

int main() {
  LauncherHooks hooks;
  hooks.bindVfs = [] { return startVfsController(); };
  return runLauncher(Variant::Pelora, hooks);
}
