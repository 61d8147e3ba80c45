#pragma once
// The launcher window's front end on Win32. The user-interface thread is the
// one that made it; the patch run thread calls it too:
// - status texts go to the status control as a synchronous WM_SETTEXT, so the
//   run's reports show in the order sent;
// - progress is posted to the bar and does not wait;
// - a box of the run is shown on the run's own thread (only the run waits),
//   never while a box of the window is open: one box answers at a time;
// - a fatal report ends the process from either thread.
#include "app/front_end.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class Win32FrontEnd : public FrontEnd {
public:
  Win32FrontEnd();

  void showStatusText(const std::string &text) override;
  MessageAnswer showMessageBox(const MessageBoxRequest &request) override;
  void setProgressColours(Rgb bar, Rgb background) override;
  void setProgressRange(int low, int high) override;
  void setProgressPosition(int position) override;
  void playGuideScene(int event) override;
  [[noreturn]] void endProcess(int exitCode) override;

  // From the window's destroy on: other threads no longer wait for the
  // user-interface thread (status texts are dropped, boxes answer Cancel and
  // the run's open box is closed), so the run can be stopped without a
  // deadlock.
  void beginClosing();

  bool onUiThread() const { return ::GetCurrentThreadId() == uiThread_; }

private:
  MessageAnswer showBoxHere(const MessageBoxRequest &request, HWND owner);

  DWORD uiThread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int uiBoxesOpen_ = 0;                // boxes of the user-interface thread
  std::atomic<DWORD> runBoxThread_{0}; // the thread whose box is open, or 0
  std::atomic<bool> closing_{false};
};

// A box on the calling thread, before or without a front end: the same
// conversions, icons and log as the front end's.
MessageAnswer showWin32MessageBox(const MessageBoxRequest &request, HWND owner);
