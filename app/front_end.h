#pragma once
// What the launcher's core reports to the player through: the status text, the
// progress bar, message boxes, the guide character, and the end of the process.
// The window, the command-line tools and the tests each supply one. Every
// method may be called from the user-interface thread and from the patch run
// thread; an implementation that owns a GUI thread hops to it itself.
#include <cstdint>
#include <string>

enum class MessageIcon { None, Error, Information, Warning, Question };
enum class MessageButtons { Ok, OkCancel };
enum class MessageAnswer { Ok, Cancel };

struct MessageBoxRequest {
  std::string text;
  std::string caption;     // empty: the system's default caption
  MessageIcon icon = MessageIcon::None;
  MessageButtons buttons = MessageButtons::Ok;
  bool topmost = false;            // shown above every other window
  bool ownedByMainWindow = false;  // modal for the main window (else no owner)
};

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

class FrontEnd {
public:
  virtual ~FrontEnd() = default;

  // Replaces the three-line status text. Returns once the text is shown, so a
  // run's reports always appear in the order sent.
  virtual void showStatusText(const std::string& text) = 0;

  // Shows a box and blocks the calling thread until it is dismissed; other
  // threads (the window) keep running.
  virtual MessageAnswer showMessageBox(const MessageBoxRequest& request) = 0;

  // Progress bar. Progress sent before a bar exists is dropped.
  virtual void setProgressColours(Rgb bar, Rgb background) = 0;
  virtual void setProgressRange(int low, int high) = 0;
  virtual void setProgressPosition(int position) = 0;

  // A download's progress in bytes, sent once with the bytes it starts from
  // (a resumed partial's) after its bar's range is set, then just before each
  // of its "Downloading" status texts, for front ends that show more than the
  // status text (the terminal's live line, JSON events). NAME is the list path.
  virtual void showDownloadProgress(const std::string& name, std::uint64_t received, std::uint64_t total) {
    (void)name, (void)received, (void)total;
  }

  // An entry just appended to the error log (with its line end), e.g. why a
  // request failed. Boxes are not passed here: they have showMessageBox.
  virtual void showErrorLogEntry(const std::string& text) { (void)text; }

  // Plays the guide character's scene for EVENT (1 download starts,
  // 2 welcome, 3 patching finished) on the calling thread; returns when played.
  virtual void playGuideScene(int event) = 0;

  // Ends the process after a fatal report, with EXITCODE where the front end
  // has no rule of its own. Never returns.
  [[noreturn]] virtual void endProcess(int exitCode) = 0;
};

// The front end the core reports through. Until one is set, a console front
// end prints to the terminal.
void setFrontEnd(FrontEnd* frontEnd);
FrontEnd& frontEnd();

// The front end the calling thread reports through in place of the process's
// (a download worker hands its reports to the patch run thread this way);
// nullptr goes back to the process's.
void setThreadFrontEnd(FrontEnd* frontEnd);
