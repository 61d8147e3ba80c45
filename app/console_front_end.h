#pragma once
// A front end for terminals: status texts go to standard output, message boxes
// to standard error (answered with their default button), progress is drawn
// as a bar on standard output when it is a terminal.
#include "app/front_end.h"

#include <mutex>
#include <optional>

class ConsoleFrontEnd : public FrontEnd {
public:
  struct Options {
    bool printStatus = true;
    bool drawProgress = true;
    // Exit status after a fatal report; none keeps the system error code.
    std::optional<int> fatalExitStatus;
  };
  ConsoleFrontEnd();
  explicit ConsoleFrontEnd(Options options);

  void showStatusText(const std::string& text) override;
  MessageAnswer showMessageBox(const MessageBoxRequest& request) override;
  void setProgressColours(Rgb bar, Rgb background) override;
  void setProgressRange(int low, int high) override;
  void setProgressPosition(int position) override;
  void playGuideScene(int event) override;
  [[noreturn]] void endProcess(int exitCode) override;

private:
  void drawBar();
  Options options_;
  std::mutex mutex_;
  int low_ = 0, high_ = 100, position_ = 0;
  bool barShown_ = false;
};

// A status block ("Status: ...\r\nInfo: ...\r\nProgress: ...") as terminal lines.
std::string statusTextForTerminal(const std::string& text);
