// PeloraOnlineClassic: the launcher window without the game's VFS access. It
// binds no VFS library and contains no VFS controller.
#include "app/version_record.h"
#include "gtk/launcher_startup.h"

PELORA_VERSION_RECORD("PeloraOnlineClassic", "2.0.0.0", "2.1.0.0", "2, 0, 0, 0", "2, 1, 0, 0");

int main() { return runLauncher(Variant::Classic); }
