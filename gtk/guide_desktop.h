#pragma once
// The guide character on the desktop: plays the scene for EVENT (1 download
// starts, 2 welcome, 3 patching finished) on the calling thread and returns
// when it has played. Message boxes of the scene go through the front end.
#include "app/variant.h"

void playDesktopGuideScene(int event);

// The program whose scenes and character file the desktop guide uses;
// PeloraOnline until set. Set once at start-up, before the first scene.
void setDesktopGuideVariant(Variant variant);
