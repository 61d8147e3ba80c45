#pragma once
// The front end of the command-line tools. Three output styles:
//
// - Text: every status text once, as its lines (parts that hold only
//   "-----" are left out); message boxes on standard error as
//   "[Caption] text", answered with their default button; error-log entries on
//   standard error as "PROGRAM: text". Progress (downloads, GRF extraction,
//   repack) is one line: on a terminal it is rewritten in place and fits the
//   terminal's width, elsewhere it is printed at most every 10 % and every 5 s
//   (both must have passed).
// - Quiet: boxes and error-log entries on standard error, and at the end of the
//   run the last status text on standard output; nothing else.
// - Json: one JSON object per line on standard output for every event
//   (status, progress, box, error, end); nothing on standard error.
//
// Text shown in Text and Quiet styles has its control characters replaced by
// '?': names come from the server and must not steer the terminal.
// The guide character has no place here: its scenes show nothing.
#include "app/front_end.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class ConsoleFrontEnd : public FrontEnd {
public:
  enum class Style { Text, Quiet, Json };
  struct Options {
    Style style = Style::Text;
    bool printStatus = true;  // Text: status lines at all
    bool drawProgress = true; // Text: progress lines at all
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
  void showDownloadProgress(const std::string &name, std::uint64_t received, std::uint64_t total) override;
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
  struct Progress {
    enum class Kind { Download, Extract, Repack } kind = Kind::Download;
    std::string name; // the patch or archive
    std::string item; // the entry, for Extract and Repack
    int percent = 0;
    std::uint64_t done = 0, total = 0; // bytes for Download, entries otherwise
  };
  struct Sample {
    double time;
    std::uint64_t bytes;
  };

  void showProgress(const Progress &progress, const std::string &text);
  std::string progressLine(const Progress &progress, double now, std::size_t maxColumns) const;
  void drawLive(const std::string &line);
  void clearLive();
  void printLines(const std::string &text);
  void emitJson(const std::string &object);
  double now() const;
  bool onTerminal() const;

  Options options_;
  bool terminal_ = false;
  std::mutex mutex_;
  int low_ = 0, high_ = 100, position_ = 0;
  double rangeTime_ = -1e9; // when the bar's range was last set
  // What Text has printed: the last status text and its first line; Quiet's
  // result: the last status text that was no progress.
  std::string lastPrinted_, lastPrintedStatusLine_, lastStatus_;
  std::string extracting_; // the archive of "Extracting ..."
  // The current run of progress texts (kind and name), and what was last
  // drawn (terminals) or printed (pipes) of it.
  std::string progressKey_;
  bool liveShown_ = false;
  double progressStart_ = 0, lastDraw_ = -1e9, lastPipeLine_ = 0;
  int lastDrawPercent_ = -1, lastPipePercent_ = 0;
  std::deque<Sample> samples_; // bytes over time, for the speed
  // Exact bytes of the download whose status text comes next.
  std::string downloadName_;
  std::uint64_t downloadReceived_ = 0, downloadTotal_ = 0;
  bool downloadKnown_ = false;
  // The bytes a download starts from (those of a resumed partial): the first
  // bytes reported after its bar's range is set. They count for no speed.
  bool awaitingStart_ = false;
  std::string startName_;
  std::uint64_t startBytes_ = 0;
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

// Sizes and speeds in the units the status texts use (1024-based).
std::string humanBytes(double bytes);
