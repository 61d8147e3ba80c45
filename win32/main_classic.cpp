// PeloraOnlineClassic.exe: the launcher window without the game's VFS access.
// It binds no VFS library and contains no VFS controller.
#include "win32/launcher_startup.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  return runLauncher(Variant::Classic, instance, showCommand);
}
