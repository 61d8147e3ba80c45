// PeloraOnline: the launcher window with the game's VFS access.
#include "app/failure.h"
#include "app/version_record.h"
#include "gtk/launcher_startup.h"
#include "vfs/vfs_start.h"

PELORA_FULL_VERSION_RECORD();

int main() {
  LauncherHooks hooks;
  // The game's VFS library, bound before anything else; a binding failure
  // ends the program here.
  hooks.bindVfs = [] {
    VfsStart started = startVfsControllerForWindow();
    if (started.failure) endWithFailure(*started.failure);
    return started.access;
  };
  return runLauncher(Variant::Pelora, hooks);
}
