#pragma once
// The launcher program's start-up, from the single-instance check to the end
// of the main loop. The command line is not read. Returns the exit code: 0
// when another copy runs or after a normal quit, -1 after a first run, 1 when
// there is no display.
#include "app/variant.h"

int runLauncher(Variant variant);
