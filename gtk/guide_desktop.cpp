/*
 * Runs guide scenes through the shared scene runner, supplying GTK's agent and wait.
 */
#include "gtk/guide_desktop.h"

#include "app/guide_scenes.h"
#include "gtk/guide_agent_gtk.h"

#include <atomic>

namespace {
std::atomic<Variant> desktopVariant{Variant::Pelora};
}

void setDesktopGuideVariant(Variant variant) { desktopVariant = variant; }

void playDesktopGuideScene(int event) {
  GuideSceneSetup setup;
  // Read once, so the scene and its character file use the same variant.
  setup.variant = desktopVariant;
  setup.characterPath = guideCharacterFile(setup.variant);
  setup.createServer = createGtkGuideServer;
  setup.wait = waitWithGtkRunning;
  runGuideScene(event, setup);
}
