#pragma once
// The launcher program's start-up, from the single-instance check to the end
// of the main loop. The command line is not read. Returns the exit code: 0
// when another copy runs or after a normal quit, -1 after a first run, 1 when
// there is no display.
#include "app/variant.h"

class VfsAccess;

struct LauncherHooks {
  // Binds the game's VFS library before anything else (the full build only);
  // a failure there is fatal. Returns the access the patch run writes through.
  VfsAccess *(*bindVfs)() = nullptr;
};

int runLauncher(Variant variant, const LauncherHooks &hooks = {});

// The VFS access bound at start, or nullptr (Classic build).
VfsAccess *launcherVfsAccess();
