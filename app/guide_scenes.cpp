/*
 * Turns an event number into an ordered list of steps and plays that list against an agent.
 * guideScene only builds data, so what a scene contains can be changed without touching the agent
 * calls. runGuideScene connects, loads a character, sets its language, sends the steps one by one,
 * waits, and then unloads. One result code passes through these stages: once it is a failure the
 * later stages are skipped, and a box shows the code.
 */
#include "app/guide_scenes.h"

#include "app/front_end.h"
#include "app/patcher_settings.h"

#include <cstdio>

const char *const kGuideCaption = "Drovik Agent";

namespace {

// The Classic build falls back to this fixed path: no drive letter, so it
// names a folder at the root.
const char *const kClassicCharacterFile = "\\program files\\microsoft agent\\characters\\merlin.acs";

// FORMAT must hold exactly one conversion, for an unsigned int, since the code is the only
// argument passed.
void showAgentBox(const char *format, AgentResult code) {
  char text[1024];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(code));
  MessageBoxRequest box;
  box.text = text;
  box.caption = kGuideCaption;
  box.icon = MessageIcon::Error;
  box.topmost = true;
  frontEnd().showMessageBox(box);
}

GuideStep step(GuideStepKind kind, std::string text = {}) { return GuideStep{kind, std::move(text)}; }

GuideStep moveToStart() {
  GuideStep s{GuideStepKind::MoveTo, {}};
  s.x = 320;
  s.y = 240;
  s.speed = 100;
  return s;
}

} // namespace

const char *guidePhrase(int event) {
  switch (event) {
  case 1:
    return "Attention! We is receivable upgradings.";
  case 2:
    return "Welcome to Drovik Pelora!";
  case 3:
    return "The updating of the game Is finished!";
  default:
    return nullptr;
  }
}

// Show comes first in each full scene, and the move is queued before any speech or animation, so
// the character performs at its start position.
std::vector<GuideStep> guideScene(int event, Variant variant, const GuideTiming &timing) {
  using K = GuideStepKind;
  const bool classic = variant == Variant::Classic;
  switch (event) {
  case 1: {
    std::vector<GuideStep> s = {step(K::Show),
                                moveToStart(),
                                step(K::Speak, guidePhrase(1)),
                                step(K::Play, "GetAttention"),
                                step(K::Play, "GetAttentionContinued"),
                                step(K::Play, "GetAttentionReturn"),
                                step(K::Play, "Processing")};
    // The Classic download scene hides at the end of its queue.
    if (classic) s.push_back(step(K::Hide));
    return s;
  }
  case 2:
    return {step(K::Show),
            moveToStart(),
            step(K::Speak, guidePhrase(2)),
            step(K::Play, "Announce"),
            step(K::Play, "Congratulate_2"),
            step(K::Hide)};
  case 3:
    if (!classic) {
      // The pause holds back the calling thread, not the agent's queue. With the default timing
      // DoMagic2 is queued 2000 ms after DoMagic1 was queued, however long DoMagic1 takes to play.
      GuideStep pause = step(K::Pause);
      pause.pauseMs = timing.pauseMs;
      return {step(K::Show),
              moveToStart(),
              step(K::Play, "Suggest"),
              step(K::Speak, guidePhrase(3)),
              step(K::Play, "DoMagic1"),
              pause,
              step(K::Play, "DoMagic2"),
              step(K::Hide)};
    }
    break;
  default:
    break;
  }
  // Reached by event 3 in the Classic build and by unknown events: the scene is a lone Hide, so
  // callers get at least one step.
  return {step(K::Hide)};
}

std::string guideCharacterFile(Variant variant) {
  return variant == Variant::Classic ? kClassicCharacterFile : derivedPaths.guideCharacterPath;
}

void runGuideScene(int event, const GuideSceneSetup &setup) {
  std::unique_ptr<GuideAgentServer> server;
  // Calling an empty std::function would throw, so a missing factory is turned into a failure
  // code.
  AgentResult result = setup.createServer ? setup.createServer(server) : agent_result::serverUnavailable;
  // A factory that reports success but leaves SERVER empty counts as failed, because the code
  // below dereferences it unchecked.
  if (!agentFailed(result) && !server) result = agent_result::failed;
  if (agentFailed(result)) {
    showAgentBox("There was an error initializing Microsoft Agent, code = 0x%x", result);
    return;
  }

  std::int32_t id = 0;
  bool loaded = false;
  GuideCharacter *character = nullptr;
  result = server->loadDefault(id);
  // The second result replaces the first, so when both loads fail the box shows the code of the
  // file load.
  if (agentFailed(result)) result = server->loadFromFile(setup.characterPath, id);
  if (!agentFailed(result)) {
    // Set before the character is fetched, so that a failure in getCharacter or setLanguage still
    // leads to the unload below.
    loaded = true;
    result = server->getCharacter(id, character);
    if (!agentFailed(result) && !character) result = agent_result::failed;
  }
  if (!agentFailed(result)) result = character->setLanguage(kGuideLanguageEnglishUs);
  if (!agentFailed(result)) {
    // The requests' own results are not looked at: the agent plays what it can.
    for (const GuideStep &s : guideScene(event, setup.variant, setup.timing)) {
      switch (s.kind) {
      case GuideStepKind::Show:
        character->show(false);
        break;
      case GuideStepKind::MoveTo:
        character->moveTo(s.x, s.y, s.speed);
        break;
      case GuideStepKind::Speak:
        character->speak(s.text);
        break;
      case GuideStepKind::Play:
        character->play(s.text);
        break;
      case GuideStepKind::Pause:
        if (setup.wait) setup.wait(s.pauseMs);
        break;
      case GuideStepKind::Hide:
        character->hide(false);
        break;
      }
    }
    // The requests are only queued at this point. Without this wait the unload below would follow
    // at once, while the scene is still playing.
    if (setup.wait) setup.wait(setup.timing.sceneWaitMs);
  }
  if (agentFailed(result)) showAgentBox("An error occurred in Microsoft Agent, code = 0x%x", result);

  // A loaded character goes with the scene, also when it could not be used.
  if (loaded) server->unload(id);
  server.reset();
}

void playHeadlessGuideScene(int event) {
  GuideSceneSetup setup;
  // runGuideScene returns at the failed connection, so the box reads code = 0x80040154, and the
  // empty wait and characterPath are not used.
  setup.createServer = [](std::unique_ptr<GuideAgentServer> &) { return agent_result::serverUnavailable; };
  runGuideScene(event, setup);
}
