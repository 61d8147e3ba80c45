#pragma once
// The guide character's scenes: for each event (1 a download starts,
// 2 welcome, 3 patching finished) the requests the character gets, and the run
// of one scene against an agent, with its error boxes through the front end.
#include "app/guide_agent.h"
#include "app/variant.h"

#include <functional>
#include <string>
#include <vector>

enum class GuideEvent { DownloadStarts = 1, Welcome = 2, PatchingFinished = 3 };

// Caption of every box the guide shows.
extern const char *const kGuideCaption;

// The phrase the character says for EVENT, or nullptr when it has none.
const char *guidePhrase(int event);

enum class GuideStepKind { Show, MoveTo, Speak, Play, Pause, Hide };
struct GuideStep {
  GuideStepKind kind;
  std::string text;            // Speak: the phrase; Play: the animation
  int x = 0, y = 0, speed = 0; // MoveTo
  int pauseMs = 0;             // Pause: a wait on the calling thread
};

struct GuideTiming {
  int sceneWaitMs = 10000; // while the queued scene plays
  int pauseMs = 2000;      // between the two magic animations of event 3
};

// The requests of EVENT's scene in order, for VARIANT.
std::vector<GuideStep> guideScene(int event, Variant variant, const GuideTiming &timing = {});

struct GuideSceneSetup {
  Variant variant = Variant::Pelora;
  std::string characterPath;        // loaded when the default character is not there
  GuideServerFactory createServer;  // connects to the agent
  std::function<void(int ms)> wait; // waits on the calling thread
  GuideTiming timing;
};

// Plays EVENT's scene on the calling thread and returns once it has played
// (at least timing.sceneWaitMs after the requests are queued). Failures show
// a box through the front end and end the scene; nothing is logged.
void runGuideScene(int event, const GuideSceneSetup &setup);

// The character file the scenes fall back to: guideCharacterPath for
// PeloraOnline, a fixed path for the Classic build.
std::string guideCharacterFile(Variant variant);

// The scene where no agent can run (the command-line tools): shows the box of
// an agent that cannot be created and returns at once.
void playHeadlessGuideScene(int event);
