#pragma once
// The launcher window's front end. The patch run thread calls it; every call
// hops to the GTK main thread. Status texts wait until the window shows them;
// a message box from the run thread blocks only the run while the window stays
// responsive; progress updates are sent without waiting; a fatal report ends
// the process from either thread. A download's text gets its speed and time
// left; while several downloads run, the text and the bar are the run's as a
// whole (the shell core's tally, RunProgress).
#include "app/front_end.h"
#include "app/run_progress.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class GtkFrontEnd : public FrontEnd {
public:
  GtkFrontEnd();

  void showStatusText(const std::string &text) override;
  MessageAnswer showMessageBox(const MessageBoxRequest &request) override;
  void setProgressColours(Rgb bar, Rgb background) override;
  void setProgressRange(int low, int high) override;
  void setProgressPosition(int position) override;
  void showProgress(const ProgressEvent &event) override;
  void playGuideScene(int event) override;
  [[noreturn]] void endProcess(int exitCode) override;

  // From the window's destroy on: calls from other threads no longer wait for
  // the main thread (status and progress are dropped, boxes answer Cancel), so
  // the run can be stopped and joined without a deadlock.
  void beginClosing();

  // True on the GTK main thread.
  static bool onMainThread();

  struct Pending; // one call waiting for the main thread

  // Shows a box of the run on the main thread; PENDING gets its answer.
  static void showRunBox(const MessageBoxRequest &request, const std::shared_ptr<Pending> &pending);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  // The downloads as a whole, fed from the run thread.
  std::mutex tallyMutex_;
  RunProgress tally_;
  long long wholeShownAt_ = 0; // when the whole run's text was last shown (microseconds)
  friend struct PendingAccess;
};

// Shows REQUEST as a GTK dialog on the main thread and returns its answer
// (the caller's thread is the main thread; a nested loop keeps the window
// running). Used before any front end is installed too.
MessageAnswer runMessageDialog(const MessageBoxRequest &request);
