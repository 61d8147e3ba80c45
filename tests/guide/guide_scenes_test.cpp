// The guide's scenes against a recording agent: the requests of each event in
// order for both programs, the waits, the fallback to the character file, and
// the error boxes with their codes.
#include "app/guide_character_path.h"
#include "app/guide_scenes.h"
#include "app/patcher_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using testing_support::TempFolderTest;

namespace {

// Writes every call it gets into a shared log; a call named in FAILURES
// answers with that code.
struct AgentLog {
  // One list takes the entries of the factory, the server, the character and the waits, so a test
  // can compare the order across all of them and not only within one object.
  std::vector<std::string> calls;
  // Keyed by the first word of a call, so one entry for "play" makes each animation fail, whatever
  // its name. Calls without an entry succeed.
  std::map<std::string, AgentResult> failures;
  AgentResult answer(const std::string &call) {
    // Logged before the failure is looked up, so a request that fails still shows in the expected
    // lists.
    calls.push_back(call);
    // "moveTo 320 240 100" gives the key "moveTo". A call without a space, such as "loadDefault",
    // gives npos here, and substr then keeps the whole string.
    const std::string name = call.substr(0, call.find(' '));
    const auto f = failures.find(name);
    return f == failures.end() ? agent_result::ok : f->second;
  }
};

class RecordingCharacter : public GuideCharacter {
public:
  explicit RecordingCharacter(AgentLog &log) : log_(log) {}
  AgentResult setLanguage(std::uint16_t id) override {
    char text[32];
    std::snprintf(text, sizeof text, "setLanguage 0x%x", id);
    return log_.answer(text);
  }
  AgentResult show(bool fast) override { return log_.answer(fast ? "show fast" : "show"); }
  AgentResult moveTo(int x, int y, int speed) override {
    return log_.answer("moveTo " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(speed));
  }
  AgentResult speak(const std::string &text) override { return log_.answer("speak " + text); }
  AgentResult play(const std::string &animation) override { return log_.answer("play " + animation); }
  AgentResult hide(bool fast) override { return log_.answer(fast ? "hide fast" : "hide"); }

private:
  // A reference to the fixture's log: the log has to outlive the server and the character that
  // write to it.
  AgentLog &log_;
};

class RecordingServer : public GuideAgentServer {
public:
  explicit RecordingServer(AgentLog &log) : log_(log), character_(log) {}
  // Writes to the list directly, as a destructor has no result to give. The entry proves when the
  // scene lets go of the server, which the tests expect to come after the unload.
  ~RecordingServer() override { log_.calls.push_back("release"); }
  AgentResult loadDefault(std::int32_t &id) override {
    const AgentResult r = log_.answer("loadDefault");
    // The two load methods give different ids, 7 here and 8 for the file, so the later
    // "getCharacter" and "unload" entries tell which load the scene went on with. A failed load
    // leaves the id untouched.
    if (!agentFailed(r)) id = 7;
    return r;
  }
  AgentResult loadFromFile(const std::string &path, std::int32_t &id) override {
    const AgentResult r = log_.answer("loadFromFile " + path);
    if (!agentFailed(r)) id = 8;
    return r;
  }
  AgentResult getCharacter(std::int32_t id, GuideCharacter *&character) override {
    const AgentResult r = log_.answer("getCharacter " + std::to_string(id));
    // Points into this server, so the character is valid only as long as the server lives. The id
    // is logged but not checked.
    if (!agentFailed(r)) character = &character_;
    return r;
  }
  AgentResult unload(std::int32_t id) override { return log_.answer("unload " + std::to_string(id)); }

private:
  AgentLog &log_;
  RecordingCharacter character_;
};

class GuideScenesTest : public TempFolderTest {
protected:
  AgentLog log;
  // Plays one scene to its end and returns a copy of the whole log. Nothing is cleared first, so a
  // test that calls this in a loop has to empty the log between runs.
  std::vector<std::string> run(int event, Variant variant = Variant::Pelora) {
    GuideSceneSetup setup;
    setup.variant = variant;
    setup.characterPath = "/usr/share\\msagent\\chars\\merlin.acs";
    setup.createServer = [this](std::unique_ptr<GuideAgentServer> &server) {
      const AgentResult r = log.answer("create");
      // The server is handed over only on success. When "create" fails there is no server, and so
      // no "release" entry either.
      if (!agentFailed(r)) server = std::make_unique<RecordingServer>(log);
      return r;
    };
    // Notes the wait instead of sleeping, so a scene of ten seconds or more is tested at once
    // while its lengths still count in the comparison.
    setup.wait = [this](int ms) { log.calls.push_back("wait " + std::to_string(ms)); };
    runGuideScene(event, setup);
    return log.calls;
  }
  // Checks what the boxes have in common and returns the texts of all shown so far in the test,
  // oldest first, not just those of the last scene.
  std::vector<std::string> boxTexts() {
    std::vector<std::string> texts;
    for (const MessageBoxRequest &box : front.messageBoxes()) {
      EXPECT_EQ(box.caption, "Drovik Agent");
      EXPECT_EQ(box.icon, MessageIcon::Error);
      EXPECT_TRUE(box.topmost);
      EXPECT_FALSE(box.ownedByMainWindow);
      texts.push_back(box.text);
    }
    return texts;
  }
};

using Calls = std::vector<std::string>;
// The 7 is the id from loadDefault, so these requests hold only when the default character loads.
const Calls kOpen = {"create", "loadDefault", "getCharacter 7", "setLanguage 0x409", "show", "moveTo 320 240 100"};
// The character is unloaded while the server still exists; "release" is logged by the server's
// destructor and comes last.
const Calls kClose = {"wait 10000", "unload 7", "release"};

Calls scene(std::initializer_list<const char *> middle) {
  Calls c = kOpen;
  c.insert(c.end(), middle.begin(), middle.end());
  c.insert(c.end(), kClose.begin(), kClose.end());
  return c;
}

} // namespace

TEST_F(GuideScenesTest, EachEventPlaysItsScene) {
  const Calls download = scene({"speak Attention! We is receivable upgradings.", "play GetAttention",
                                "play GetAttentionContinued", "play GetAttentionReturn", "play Processing"});
  // Differs from the other program's download scene only by the final "hide".
  const Calls classicDownload =
      scene({"speak Attention! We is receivable upgradings.", "play GetAttention", "play GetAttentionContinued",
             "play GetAttentionReturn", "play Processing", "hide"});
  const Calls welcome = scene({"speak Welcome to Drovik Pelora!", "play Announce", "play Congratulate_2", "hide"});
  const Calls finished = scene({"play Suggest", "speak The updating of the game Is finished!", "play DoMagic1",
                                "wait 2000", "play DoMagic2", "hide"});
  // An event without a scene in the given program still loads the character, sets the language,
  // hides, waits and unloads, but never shows or moves it. Event 3 belongs here for Classic,
  // though it has a scene in Pelora.
  const Calls hideOnly = {"create", "loadDefault", "getCharacter 7", "setLanguage 0x409",
                          "hide",   "wait 10000",  "unload 7",       "release"};
  const struct {
    int event;
    Variant variant;
    // A reference, so the lists have to be named locals that outlive the table.
    const Calls &calls;
  } cases[] = {
      {1, Variant::Pelora, download}, {2, Variant::Pelora, welcome},   {3, Variant::Pelora, finished},
      {0, Variant::Pelora, hideOnly}, {4, Variant::Pelora, hideOnly},  {1, Variant::Classic, classicDownload},
      {2, Variant::Classic, welcome}, {3, Variant::Classic, hideOnly}, {-1, Variant::Classic, hideOnly},
  };
  for (const auto &c : cases) {
    log.calls.clear();
    EXPECT_EQ(run(c.event, c.variant), c.calls)
        << "event " << c.event << (c.variant == Variant::Classic ? " classic" : "");
  }
  EXPECT_TRUE(front.messageBoxes().empty());
}

TEST_F(GuideScenesTest, TheRealWaitsAreTenAndTwoSeconds) {
  const GuideTiming timing;
  EXPECT_EQ(timing.sceneWaitMs, 10000);
  EXPECT_EQ(timing.pauseMs, 2000);
  // Values unlike the defaults show that the step takes its length from the timing passed in: the
  // one pause of event 3 must come out as 5, not 2000.
  GuideTiming quick{30, 5};
  std::vector<int> pauses;
  for (const GuideStep &s : guideScene(3, Variant::Pelora, quick))
    if (s.kind == GuideStepKind::Pause) pauses.push_back(s.pauseMs);
  EXPECT_EQ(pauses, std::vector<int>{5});
}

TEST_F(GuideScenesTest, FallsBackToTheCharacterFile) {
  log.failures["loadDefault"] = 0x80004005;
  const Calls calls = run(2);
  // Stops the test before the fixed indexes below could reach past a short log.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[1], "loadDefault");
  EXPECT_EQ(calls[2], "loadFromFile /usr/share\\msagent\\chars\\merlin.acs");
  // The id 8 from the file load must be carried on to both getCharacter and unload.
  EXPECT_EQ(calls[3], "getCharacter 8");
  EXPECT_EQ(calls.back(), "release");
  EXPECT_EQ(calls[calls.size() - 2], "unload 8");
  EXPECT_TRUE(front.messageBoxes().empty());
}

TEST_F(GuideScenesTest, FailuresShowTheirBoxWithTheCode) {
  // The lists show how far each failure unwinds. A failed "create" leaves nothing to undo, a
  // failed load needs only the release, and from getCharacter on the loaded character is unloaded
  // first. No list holds a wait, as the scene stops before it.
  const struct {
    const char *failing;
    AgentResult code;
    Calls calls;
    const char *box;
  } cases[] = {
      {"create", 0x80040154, {"create"}, "There was an error initializing Microsoft Agent, code = 0x80040154"},
      {"loadFromFile",
       0x80070002, // no default character and no file
       {"create", "loadDefault", "loadFromFile /usr/share\\msagent\\chars\\merlin.acs", "release"},
       "An error occurred in Microsoft Agent, code = 0x80070002"},
      {"getCharacter",
       0x80070057,
       {"create", "loadDefault", "getCharacter 7", "unload 7", "release"},
       "An error occurred in Microsoft Agent, code = 0x80070057"},
      {"setLanguage",
       0x80004001,
       {"create", "loadDefault", "getCharacter 7", "setLanguage 0x409", "unload 7", "release"},
       "An error occurred in Microsoft Agent, code = 0x80004001"},
  };
  for (const auto &c : cases) {
    // A fresh log drops both the calls and the failure codes of the previous case.
    log = AgentLog{};
    log.failures[c.failing] = c.code;
    // The file is tried only after the default character fails, so this case needs both failures.
    // The box must carry the code of the file load, 0x80070002, not that of loadDefault.
    if (std::string(c.failing) == "loadFromFile") log.failures["loadDefault"] = 0x80004005;
    // Boxes pile up over the cases, so each case is measured by the one box it adds.
    const size_t boxesBefore = front.messageBoxes().size();
    EXPECT_EQ(run(2), c.calls) << c.failing;
    const std::vector<std::string> texts = boxTexts();
    ASSERT_EQ(texts.size(), boxesBefore + 1) << c.failing;
    EXPECT_EQ(texts.back(), c.box);
  }
}

// Unlike a failed setLanguage, a failed speak, play or hide neither stops the scene nor shows a
// box: the full list of requests is expected, closing steps included.
TEST_F(GuideScenesTest, FailedRequestsOfTheSceneAreNotReported) {
  log.failures["speak"] = 0x80004005;
  log.failures["play"] = 0x80004005;
  log.failures["hide"] = 0x80004005;
  EXPECT_EQ(run(3), scene({"play Suggest", "speak The updating of the game Is finished!", "play DoMagic1", "wait 2000",
                           "play DoMagic2", "hide"}));
  EXPECT_TRUE(front.messageBoxes().empty());
}

TEST_F(GuideScenesTest, TheClassicBuildFallsBackToItsFixedPath) {
  // The Pelora path is read from this shared field, while the Classic one must come out the same
  // whatever the field holds.
  std::strcpy(derivedPaths.guideCharacterPath, "/usr/share\\msagent\\chars\\merlin.acs");
  EXPECT_EQ(guideCharacterFile(Variant::Pelora), "/usr/share\\msagent\\chars\\merlin.acs");
  EXPECT_EQ(guideCharacterFile(Variant::Classic), "\\program files\\microsoft agent\\characters\\merlin.acs");
}

TEST_F(GuideScenesTest, HeadlessSceneShowsTheMissingAgentBoxAtOnce) {
  for (int event : {1, 2, 3})
    playHeadlessGuideScene(event);
  // The text is the one a failed "create" gives in the table above, once for each event.
  const std::vector<std::string> texts = boxTexts();
  ASSERT_EQ(texts.size(), 3u);
  for (const std::string &text : texts)
    EXPECT_EQ(text, "There was an error initializing Microsoft Agent, code = 0x80040154");
}

TEST(GuideCharacterPathTest, SystemFolderAndTheCharacterFile) {
  DerivedPaths paths{};
  deriveGuideCharacterPath(paths);
  EXPECT_STREQ(paths.guideCharacterPath, "/usr/share\\msagent\\chars\\merlin.acs");
  deriveGuideCharacterPath(paths, "/opt/pelora/share");
  EXPECT_STREQ(paths.guideCharacterPath, "/opt/pelora/share\\msagent\\chars\\merlin.acs");
  // A folder too long for the field is cut, never written past it.
  deriveGuideCharacterPath(paths, "/" + std::string(400, 'x'));
  // The slash and 254 letters make 255 characters. The folder alone fills the field, so nothing of
  // the character file's name is left.
  EXPECT_EQ(std::string(paths.guideCharacterPath), "/" + std::string(254, 'x'));
}
