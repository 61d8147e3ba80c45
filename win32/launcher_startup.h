#pragma once
// The launcher program's start-up on Win32, from the single-instance check to
// the end of the message loop. The command line is not read. Returns the exit
// code: 0 when another copy runs or after a normal quit, -1 after a first run.
#include "app/variant.h"

#include <windows.h>

class VfsAccess;

struct LauncherHooks {
  // Binds the game's VFS library before anything else (the full build only);
  // a failure there is fatal. Returns the access the patch run writes through.
  VfsAccess *(*bindVfs)() = nullptr;
};

int runLauncher(Variant variant, HINSTANCE instance, int showCommand, const LauncherHooks &hooks = {});

// The VFS access bound at start, or nullptr (Classic build).
VfsAccess *launcherVfsAccess();
