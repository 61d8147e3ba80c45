/*
 * Holds the launcher's button decisions as plain functions of their arguments, with the texts and
 * boxes that go with them. Nothing here shows a box or starts a program: the caller gets a request
 * or a StartDecision and acts on it.
 */
#include "app/launcher_actions.h"

#include "app/launcher_variant.h"

const char *const kInitialStatusText = "Status:-----\r\nInfo:-----\r\nProgress:-----";
const char *const kCanceledStatusText = "Status: Canceled\r\nInfo:-----\r\nProgress:-----";
const char *const kInvalidStartOptionMessage =
    "Invalid value in tessarin.ini (startup_option): values must be one of the following: 1, 2, 3";

bool quitNeedsConfirmation(bool inProgress) { return inProgress; }

MessageBoxRequest quitQuestionBox() {
  MessageBoxRequest box;
  box.text = "Patch is in progress! Are you sure you want to quit?";
  box.caption = "Patch in progress";
  box.icon = MessageIcon::Question;
  box.buttons = MessageButtons::OkCancel;
  box.ownedByMainWindow = true;
  return box;
}

MessageBoxRequest startRefusalBox() {
  MessageBoxRequest box;
  box.text = "Unable to start application. Wait for the patch process to complete";
  box.caption = "Error";
  box.icon = MessageIcon::Warning;
  box.buttons = MessageButtons::Ok;
  box.ownedByMainWindow = true;
  return box;
}

// Options 2 and 3 differ when no run is active and none has completed: with both flags false, 2
// refuses and 3 starts. Option 2 looks only at COMPLETED and option 3 only at INPROGRESS.
StartDecision decideStart(int startOption, bool inProgress, bool completed, Variant variant) {
  switch (startOption) {
  case 1:
    return StartDecision::Start;
  case 2:
    return completed ? StartDecision::Start : StartDecision::Refuse;
  case 3:
    return inProgress ? StartDecision::Refuse : StartDecision::Start;
  default:
    return launcherTraits(variant).reportsInvalidStartOption ? StartDecision::ReportInvalidOption
                                                             : StartDecision::Nothing;
  }
}
