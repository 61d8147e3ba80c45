// PeloraOnline: the launcher window with the game's VFS access.
#include "app/gui/launcher_startup.h"

int main() { return runLauncher(Variant::Pelora); }
