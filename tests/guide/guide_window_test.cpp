// The desktop guide character under a private Xvfb: its window appears at the
// scene's place with the balloon text, scenes run on GTK's thread before any
// main loop and on another thread while the main loop runs, and characters
// load from description files.
#include "app/guide_scenes.h"
#include "gtk/guide_agent_gtk.h"
#include "support/test_support.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace gui_testing;
using testing_support::TempFolderTest;

namespace {

// Balloon background. The welcome test uses it both ways: over half of the balloon strip while
// shown, under one percent of the window's rectangle after unloading.
constexpr Pixel kBalloon{255, 255, 240};

class GuideWindowTest : public TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    std::string why;
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on without a
    // display.
    ASSERT_TRUE(startPrivateDisplay(&why)) << why;
    ::setenv("PELORA_GUIDE_QUIET", "1", 1);
  }
  // The character path names a file that no test here writes, yet the welcome test still expects a
  // character called Drovik: a scene has to work without a description file.
  GuideSceneSetup quickSetup(Variant variant = Variant::Pelora) {
    GuideSceneSetup setup;
    setup.variant = variant;
    setup.characterPath = folder() + "/none.character";
    setup.createServer = createGtkGuideServer;
    setup.wait = waitWithGtkRunning;
    setup.timing = GuideTiming{1500, 100};
    return setup;
  }
};

// Share of dark (text) pixels in PICTURE.
double darkShare(GdkPixbuf *picture) {
  int dark = 0;
  const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Pixel p = pixelAt(picture, x, y);
      // The channel sum separates ink from fill: the balloon colour adds up to 750 and the body
      // colour 107+79+199 to 385, so neither counts as dark.
      if (p.r + p.g + p.b < 200) ++dark;
    }
  return static_cast<double>(dark) / (w * h);
}

} // namespace

TEST_F(GuideWindowTest, WelcomeSceneShowsTheCharacterWithItsBalloon) {
  GuideSceneSetup setup = quickSetup();
  GuideWindowSnapshot seen;
  GdkPixbuf *picture = nullptr;
  // The picture has to be taken inside the scene's own wait, because the character is unloaded by
  // the time runGuideScene returns.
  setup.wait = [&](int ms) {
    // The scene's wait: the character plays its queue meanwhile.
    runUntil(
        [&] {
          // The last snapshot stays in seen, so after a timeout the checks below show which part
          // never arrived.
          seen = guideWindowSnapshot();
          return seen.shown && seen.balloonText == "Welcome to Drovik Pelora!" && seen.x == 320 && seen.y == 240;
        },
        10000);
    // Leaves time for the drawing to reach the screen, as the snapshot can match before the pixels
    // do.
    pump(300);
    picture = screenshot(seen.x, seen.y, seen.width, seen.height);
    waitWithGtkRunning(ms);
  };
  runGuideScene(2, setup); // on GTK's thread, with no main loop running

  EXPECT_TRUE(seen.shown);
  EXPECT_EQ(seen.balloonText, "Welcome to Drovik Pelora!");
  EXPECT_EQ(seen.x, 320);
  EXPECT_EQ(seen.y, 240);
  EXPECT_EQ(seen.name, "Drovik");
  ASSERT_NE(picture, nullptr);
  const std::string saved = savePicture(picture, "guide-welcome");
  // A strip 60 pixels high that leaves out 20 pixels at each side, so the window's edges do not
  // dilute the colour share.
  GdkPixbuf *balloon = gdk_pixbuf_new_subpixbuf(picture, 20, 10, seen.width - 40, 60);
  EXPECT_GT(shareOfColour(balloon, kBalloon, 3), 0.5) << saved;
  EXPECT_GT(darkShare(balloon), 0.02) << saved; // the phrase's letters
  g_object_unref(balloon);
  GdkPixbuf *figure = gdk_pixbuf_new_subpixbuf(picture, 60, 110, 110, 130);
  EXPECT_GT(shareOfColour(figure, {107, 79, 199}, 12), 0.15) << saved; // the body
  g_object_unref(figure);
  g_object_unref(picture);
  EXPECT_TRUE(front.messageBoxes().empty());

  // Unloaded with the end of the scene: gone from the screen.
  EXPECT_FALSE(guideWindowSnapshot().loaded);
  pump(200);
  GdkPixbuf *after = screenshot(seen.x, seen.y, seen.width, seen.height);
  // The streamed message is evaluated only on failure, so this picture is saved only then, unlike
  // the welcome picture above.
  EXPECT_LT(shareOfColour(after, kBalloon, 3), 0.01) << savePicture(after, "guide-after");
  g_object_unref(after);
}

TEST_F(GuideWindowTest, DownloadSceneFromAnotherThreadWhileTheMainLoopRuns) {
  GuideSceneSetup setup = quickSetup();
  setup.timing.sceneWaitMs = 6500; // long enough to reach the first animation
  // Written by the scene's thread and polled by this one, hence atomic.
  std::atomic<bool> done{false};
  std::thread run([&] {
    runGuideScene(1, setup);
    done = true;
  });
  std::vector<std::string> animations;
  bool spoke = false;
  runUntil(
      [&] {
        const GuideWindowSnapshot s = guideWindowSnapshot();
        if (s.balloonText == "Attention! We is receivable upgradings." && s.shown) spoke = true;
        // Records changes, not polls: A, A, B, A is kept as A, B, A, and an empty name is skipped.
        if (!s.animation.empty() && (animations.empty() || animations.back() != s.animation))
          animations.push_back(s.animation);
        return done.load();
      },
      30000);
  // Joined ahead of the ASSERT below: returning early with a joinable thread would terminate the
  // program, and the thread uses setup and done by reference.
  run.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(spoke);
  // Without a hide the download scene's character still goes when unloaded.
  EXPECT_FALSE(guideWindowSnapshot().loaded);
  ASSERT_FALSE(animations.empty());
  EXPECT_EQ(animations.front(), "GetAttention");
  EXPECT_TRUE(front.messageBoxes().empty());
}

TEST_F(GuideWindowTest, CharactersFromDescriptionFiles) {
  std::unique_ptr<GuideAgentServer> server;
  ASSERT_EQ(createGtkGuideServer(server), agent_result::ok);
  std::int32_t id = 0;
  EXPECT_EQ(server->loadFromFile(folder() + "\\missing.character", id), agent_result::fileNotFound);
  testing_support::writeFile("bad.character", "name Drovik without an equals sign\n");
  EXPECT_EQ(server->loadFromFile(folder() + "/bad.character", id), agent_result::invalidData);
  // A comment line and a blank line must be accepted. The body colour #d02020 is 208, 32, 32 in
  // decimal, the colour sought on the screen below.
  testing_support::writeFile("red.character", "# a red guide\nname = Rubra\nbody = #d02020\n\nhat = #202020\n");
  ASSERT_EQ(server->loadFromFile(folder() + "/red.character", id), agent_result::ok);
  GuideCharacter *character = nullptr;
  ASSERT_EQ(server->getCharacter(id, character), agent_result::ok);
  // The failed lookup is given the same pointer, which the calls below still use, so it must leave
  // it unchanged.
  EXPECT_EQ(server->getCharacter(id + 100, character), agent_result::invalidArgument);
  EXPECT_EQ(character->setLanguage(0x407), agent_result::invalidArgument);
  EXPECT_EQ(character->setLanguage(kGuideLanguageEnglishUs), agent_result::ok);
  character->show(false);
  character->moveTo(100, 50, 0);
  character->play("Processing");
  ASSERT_TRUE(runUntil([] { return guideWindowSnapshot().animation == "Processing"; }, 10000));
  pump(200);
  // Taken again after the pump, so that the screenshot uses the window's current rectangle.
  const GuideWindowSnapshot s = guideWindowSnapshot();
  EXPECT_EQ(s.name, "Rubra");
  GdkPixbuf *picture = screenshot(s.x, s.y, s.width, s.height);
  EXPECT_GT(shareOfColour(picture, {208, 32, 32}, 12), 0.05) << savePicture(picture, "guide-red");
  g_object_unref(picture);
  EXPECT_EQ(server->unload(id), agent_result::ok);
  // An id is spent once unloaded; a second unload is refused.
  EXPECT_EQ(server->unload(id), agent_result::invalidArgument);
}
