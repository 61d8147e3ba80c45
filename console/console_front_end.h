#pragma once
// The front end of the command-line tools. Three output styles:
//
// - Text: every status text once, as its lines (parts that hold only
//   "-----" are left out); message boxes on standard error as
//   "[Caption] text", answered with their default button; error-log entries on
//   standard error as "PROGRAM: text". Progress (downloads, GRF extraction,
//   repack; the engine's typed events, never its texts) is one line: on a
//   terminal it is rewritten in place and fits the terminal's width, elsewhere
//   it is printed at most every 10 % and every 5 s (both must have passed).
//   While several downloads run, the line is the run's as a whole.
//   Each failure is said once: the pause before a retry is not printed again
//   (its error-log entry said it), and a box that only repeats the start of
//   the error-log entry before it is not printed.
// - Quiet: boxes and error-log entries on standard error, and at the end of the
//   run the last status text on standard output; nothing else.
// - Json: one JSON object per line on standard output for every event
//   (status, progress, box, error, end); nothing on standard error. Progress
//   events carry the real bytes: a download's last event has bytes = total.
//
// Text shown in Text and Quiet styles has its control characters replaced by
// '?': names come from the server and must not steer the terminal.
// The guide character has no place here: its scenes show nothing.
#include "app/front_end.h"
#include "app/run_progress.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class ConsoleFrontEnd : public FrontEnd {
public:
  enum class Style { Text, Quiet, Json };
  struct Options {
    Style style = Style::Text;
    // Exit status after a fatal report; none keeps the system error code.
    std::optional<int> fatalExitStatus;
    // Prefix of error-log entries on standard error ("pelora-patch: ...").
    std::string programName;
    FILE *out = stdout;
    FILE *err = stderr;
    // Whether OUT is a terminal that takes the live line; none: asks the
    // system (a terminal whose TERM is "dumb" gets plain lines).
    std::optional<bool> terminal;
    // The terminal's width in columns, asked before every drawing (so a
    // resized window is followed); none: TIOCGWINSZ on OUT, 80 when unknown.
    std::function<int()> terminalWidth;
    // Seconds on a steady clock; none: the system's steady clock.
    std::function<double()> clock;
  };
  ConsoleFrontEnd();
  explicit ConsoleFrontEnd(Options options);

  void showStatusText(const std::string &text) override;
  MessageAnswer showMessageBox(const MessageBoxRequest &request) override;
  void setProgressColours(Rgb bar, Rgb background) override;
  void setProgressRange(int low, int high) override;
  void setProgressPosition(int position) override;
  void showProgress(const ProgressEvent &event) override;
  void showErrorLogEntry(const std::string &text) override;
  void playGuideScene(int event) override;
  [[noreturn]] void endProcess(int exitCode) override;

  // The run's end: clears the live line; Quiet prints the last status text
  // when SHOWRESULT; Json sends the end event with EXITSTATUS and RESULT
  // ("completed", "failed", "stopped").
  void finish(int exitStatus, const std::string &result, bool showResult = true);

  // A line on standard error in the Text and Quiet styles (the live line is
  // cleared first); an error event in the Json style.
  void printError(const std::string &text);

private:
  struct Sample {
    double time;
    std::uint64_t bytes;
  };

  void drawProgress(const ProgressEvent &event);
  // The progress line's run: one per kind and name, one for several downloads.
  std::string progressKeyOf(const ProgressEvent &event) const;
  void startProgress(const std::string &key, double t);
  std::string progressLine(const ProgressEvent &event, std::size_t maxColumns) const;
  std::string jsonProgress(const ProgressEvent &event) const;
  void drawLive(const std::string &line);
  void clearLive();
  void printLines(const std::string &text);
  void emitJson(const std::string &object);
  double now() const;
  bool onTerminal() const;

  Options options_;
  bool terminal_ = false;
  std::mutex mutex_;
  // What Text has printed: the last status text; Quiet's result: the last
  // status text that was no progress.
  std::string lastPrinted_, lastStatus_;
  // Downloads whose "Downloading" line has been printed.
  std::set<std::string> announced_;
  // The current run of progress (kind and name, or the whole run's), and
  // what was last drawn (terminals) or printed (pipes) of it.
  std::string progressKey_;
  bool liveShown_ = false;
  double lastDraw_ = -1e9, lastPipeLine_ = 0;
  int lastDrawPercent_ = -1, lastPipePercent_ = 0;
  // The downloads as a whole and one by one: sizes, speed, time left.
  RunProgress tally_;
  // The error-log entry printed last, until other output than a status text.
  std::string lastEntry_;
};

// A status block ("Status: ...\r\nInfo: ...\r\nProgress: ...") as terminal lines.
std::string statusTextForTerminal(const std::string &text);

// TEXT with control characters (C0, DEL, C1) replaced by '?'; other bytes,
// valid UTF-8 or not, are kept.
std::string printableText(const std::string &text);

// Columns TEXT takes at most on a terminal (wide characters count 2).
std::size_t terminalColumns(const std::string &text);

// TEXT as a JSON string literal: valid UTF-8 is kept, other bytes are read as
// Latin-1 (the system code page's texts stay readable).
std::string jsonString(const std::string &text);
