#pragma once
// The guide character on Windows: our own figure in a layered, always-on-top
// window with per-pixel alpha (UpdateLayeredWindow), with a speech balloon
// and an animation per animation name. A character lives on the thread that
// loads it; its requests are queued and played by a timer of that thread,
// which the scene's wait keeps pumping.

// Plays the scene for EVENT (1 download starts, 2 welcome, 3 patching
// finished) on the calling thread and returns when it has played.
void playWin32GuideScene(int event);

// The program whose scenes and character file the guide uses; PeloraOnline
// until set. Set once at start-up, before the first scene.
#include "app/variant.h"
void setWin32GuideVariant(Variant variant);

// Holds the screen for the calling thread's characters (start-up, before the
// welcome scene): a Hide leaves them standing and an unloaded one stays on the
// screen, until releaseWin32GuideFromScreen on that thread takes them away
// (the main window's first paint, a box, the quit). Elsewhere both do nothing.
void holdWin32GuideOnScreen();
void releaseWin32GuideFromScreen();

// From now on every scene ends at once: waits return and characters are
// taken off the screen. Called when the launcher quits.
void endWin32GuideScenes();
