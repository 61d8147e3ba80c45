#pragma once
// Where the two programs' launcher windows differ, as values of the variant.
#include "app/variant.h"

struct LauncherTraits {
  const char *firstRunMessage;    // shown when the workspace folder was just made
  bool clearsStbFolder;           // start-up empties "3DDATA\STB"
  bool setsProgressColours;       // the bar gets its own colours (else the system's)
  bool reportsInvalidStartOption; // Start with an option outside 1 to 3 reports it
};

LauncherTraits launcherTraits(Variant variant);
