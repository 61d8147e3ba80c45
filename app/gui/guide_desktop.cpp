// Placeholder until the guide character is written: no scene.
#include "app/gui/guide_desktop.h"

void playDesktopGuideScene(int) {}
