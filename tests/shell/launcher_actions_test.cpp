/*
 * Checks the launcher's decisions without opening a window: when the start button may act, when
 * quitting needs a question, and which texts and switches differ between the two variants. The
 * functions under test take the run's state as plain arguments and return a decision or a
 * filled-in box, so no run has to be set up.
 */
#include "app/launcher_actions.h"
#include "app/launcher_variant.h"

#include <gtest/gtest.h>

// Option 1 starts at any time, option 2 only after a completed run, and option 3 whenever no run
// is in progress. For another number Pelora does nothing and Classic reports it.
TEST(LauncherActions, StartFollowsTheStartOption) {
  using D = StartDecision;
  struct Case {
    int option;
    // Both false covers two states, no run yet and a failed run; the decision cannot tell them
    // apart.
    bool inProgress, completed;
    D pelora, classic;
  } cases[] = {
      {1, true, false, D::Start, D::Start},
      {1, false, false, D::Start, D::Start},
      {2, false, false, D::Refuse, D::Refuse}, // a failed run leaves the start refused
      {2, true, false, D::Refuse, D::Refuse},
      {2, false, true, D::Start, D::Start},
      {3, true, false, D::Refuse, D::Refuse},
      {3, false, false, D::Start, D::Start}, // before the run or after a failed one
      {3, false, true, D::Start, D::Start},
      {0, false, true, D::Nothing, D::ReportInvalidOption},
      {4, false, true, D::Nothing, D::ReportInvalidOption},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(decideStart(c.option, c.inProgress, c.completed, Variant::Pelora), c.pelora) << c.option;
    EXPECT_EQ(decideStart(c.option, c.inProgress, c.completed, Variant::Classic), c.classic) << c.option;
  }
}

TEST(LauncherActions, QuitAsksOnlyWhileARunIsInProgress) {
  EXPECT_TRUE(quitNeedsConfirmation(true));
  EXPECT_FALSE(quitNeedsConfirmation(false));
  const MessageBoxRequest q = quitQuestionBox();
  EXPECT_EQ(q.text, "Patch is in progress! Are you sure you want to quit?");
  EXPECT_EQ(q.caption, "Patch in progress");
  EXPECT_EQ(q.icon, MessageIcon::Question);
  EXPECT_EQ(q.buttons, MessageButtons::OkCancel);
  EXPECT_TRUE(q.ownedByMainWindow);
  // Only Ok is offered, since there is nothing to choose here, unlike the quit question with its
  // Cancel.
  const MessageBoxRequest r = startRefusalBox();
  EXPECT_EQ(r.text, "Unable to start application. Wait for the patch process to complete");
  EXPECT_EQ(r.caption, "Error");
  EXPECT_EQ(r.icon, MessageIcon::Warning);
  EXPECT_EQ(r.buttons, MessageButtons::Ok);
  // STREQ compares the characters; EXPECT_EQ would compare addresses.
  EXPECT_STREQ(kCanceledStatusText, "Status: Canceled\r\nInfo:-----\r\nProgress:-----");
}

TEST(LauncherActions, VariantPointsOfTheWindow) {
  const LauncherTraits full = launcherTraits(Variant::Pelora), classic = launcherTraits(Variant::Classic);
  EXPECT_STREQ(full.firstRunMessage, "patcher directory created, please copy files inside and configure!");
  EXPECT_STREQ(classic.firstRunMessage, "tessarin directory created, please copy files inside and configure!");
  EXPECT_TRUE(full.clearsStbFolder);
  EXPECT_FALSE(classic.clearsStbFolder);
  EXPECT_TRUE(full.setsProgressColours);
  EXPECT_FALSE(classic.setsProgressColours);
}
