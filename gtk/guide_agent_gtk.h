#pragma once
// The desktop agent: our own guide character, a small animated figure drawn in
// its own undecorated, always-on-top window with a speech balloon. Its calls
// may come from any thread; drawing happens on GTK's thread (the process's
// main thread), which they hop to. Called on that thread itself, they act at
// once, so a scene can play before the main loop runs.
#include "app/guide_agent.h"

#include <string>

// Connects to the desktop agent. Fails with agent_result::serverUnavailable
// when there is no display.
AgentResult createGtkGuideServer(std::unique_ptr<GuideAgentServer> &server);

// Waits MS milliseconds on the calling thread. On GTK's thread the main
// context keeps running meanwhile, so that windows (the character's too) are
// drawn and answer.
void waitWithGtkRunning(int ms);

// From now on every scene ends at once: waits return, calls from other
// threads stop waiting for GTK's thread, no character is loaded, and the
// characters on the screen are hidden. Called on GTK's thread when the
// launcher quits.
void endGuideScenes();

// Holds the screen (GTK's thread, before a scene): from now on characters
// stay where they are, a Hide leaves them standing and an unloaded one stays
// on the screen, until releaseGuideFromScreen takes them away. Start-up holds
// the welcome scene's character so that the screen is never empty before the
// window shows.
void holdGuideOnScreen();
void releaseGuideFromScreen();

// What the most recently loaded desktop character shows; read on GTK's thread.
struct GuideWindowSnapshot {
  bool loaded = false;
  bool shown = false; // the window is on the screen
  int x = 0, y = 0, width = 0, height = 0;
  std::string balloonText; // empty: no balloon
  std::string animation;   // playing now, or empty
  std::string name;        // the character's name
};
GuideWindowSnapshot guideWindowSnapshot();

// A character description file holds "key = value" lines ('#' starts a
// comment): name, body, hat (colours as #rrggbb). Every key may be left out.
