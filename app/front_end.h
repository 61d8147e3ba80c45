#pragma once
// What the launcher's core reports to the player through: the status text, the
// progress bar, progress as data, message boxes, the guide character, and the
// end of the process. The windows (gtk/, win32/), the command-line tools (console/),
// the tests and the quiet programs (NullFrontEnd) each supply one. Each method
// says which threads call it; an implementation that owns a GUI thread hops to
// it itself.
#include "app/progress_event.h"

#include <cstdint>
#include <string>

enum class MessageIcon { None, Error, Information, Warning, Question };
enum class MessageButtons { Ok, OkCancel };
enum class MessageAnswer { Ok, Cancel };

struct MessageBoxRequest {
  std::string text;
  std::string caption; // empty: the system's default caption
  MessageIcon icon = MessageIcon::None;
  MessageButtons buttons = MessageButtons::Ok;
  bool topmost = false;           // shown above every other window
  bool ownedByMainWindow = false; // modal for the main window (else no owner)
};

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

class FrontEnd {
public:
  virtual ~FrontEnd() = default;

  // Replaces the three-line status text. Returns once the text is shown, so a
  // run's reports always appear in the order sent. Called from the patch run
  // thread and the user-interface thread (the "Canceled" text).
  virtual void showStatusText(const std::string &text) = 0;

  // Shows a box and blocks the calling thread until it is dismissed; other
  // threads (the window) keep running. Called from either thread.
  virtual MessageAnswer showMessageBox(const MessageBoxRequest &request) = 0;

  // Progress bar. Progress sent before a bar exists is dropped. Called from
  // the patch run thread; does not wait.
  virtual void setProgressColours(Rgb bar, Rgb background) = 0;
  virtual void setProgressRange(int low, int high) = 0;
  virtual void setProgressPosition(int position) = 0;

  // Progress of a download, an extraction, the repack, a pause before a retry
  // or the run's plan, with the status text it comes with. Called from the
  // patch run thread (and from any thread a download runs on); events of
  // several downloads may interleave. Returns once EVENT.text is shown, as
  // showStatusText. The default shows the text as it is.
  virtual void showProgress(const ProgressEvent &event) {
    if (!event.text.empty()) showStatusText(event.text);
  }

  // An entry just appended to the error log (with its line end), e.g. why a
  // request failed. Boxes are not passed here: they have showMessageBox.
  // Called from the thread that logged (mostly the patch run thread).
  virtual void showErrorLogEntry(const std::string &text) { (void)text; }

  // Plays the guide character's scene for EVENT (1 download starts,
  // 2 welcome, 3 patching finished) on the calling thread; returns when
  // played. Called from the user-interface thread (2) and the run thread (1, 3).
  virtual void playGuideScene(int event) = 0;

  // Ends the process after a fatal report, with EXITCODE where the front end
  // has no rule of its own. Never returns. Called from either thread.
  [[noreturn]] virtual void endProcess(int exitCode) = 0;
};

// The front end the core reports through. Until one is set, a NullFrontEnd
// shows boxes on standard error and drops everything else.
void setFrontEnd(FrontEnd *frontEnd);
FrontEnd &frontEnd();

// The front end the calling thread reports through in place of the process's
// (a download worker hands its reports to the patch run thread this way);
// nullptr goes back to the process's.
void setThreadFrontEnd(FrontEnd *frontEnd);
