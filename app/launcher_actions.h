#pragma once
// The decisions behind the launcher's buttons, free of any window: whether a
// quit must be confirmed, what Start does under the start option, and the
// boxes and texts they show.
#include "app/front_end.h"
#include "app/variant.h"

extern const char *const kInitialStatusText;  // "Status:-----\r\nInfo:-----\r\nProgress:-----"
extern const char *const kCanceledStatusText; // "Status: Canceled\r\n..."
extern const char *const kInvalidStartOptionMessage;

// Close and Cancel ask first only while a patch run is in progress.
bool quitNeedsConfirmation(bool inProgress);

// "Patch is in progress! Are you sure you want to quit?", OK and Cancel.
MessageBoxRequest quitQuestionBox();

// "Unable to start application. Wait for the patch process to complete".
MessageBoxRequest startRefusalBox();

enum class StartDecision {
  Start,               // run the game program
  Refuse,              // show the start refusal
  ReportInvalidOption, // report the start option as invalid (not fatal)
  Nothing,             // do nothing
};

// Start with START_OPTION: 1 starts at once, 2 only after a completed run,
// 3 not while a run is in progress; any other value does nothing, or is
// reported where the variant says so.
StartDecision decideStart(int startOption, bool inProgress, bool completed, Variant variant);
