#pragma once
// The front end of programs that show nothing of a run: the tools that read
// or write archives, the fuzz targets, the benchmarks, and the core before a
// front end is set. Status texts, progress and the guide show nothing; a box
// is printed on a stream when one is given; a fatal end runs the program's
// own rule. Callable from any thread.
#include "app/front_end.h"

#include <cstdio>
#include <functional>
#include <string>

class NullFrontEnd : public FrontEnd {
public:
  struct Options {
    FILE *boxes = nullptr; // where box texts go, one line each; nullptr: nowhere
    std::string boxPrefix; // before each box's text ("pelora-grf: "); empty: "[Caption] "
    // Runs on a fatal end with its exit code; may throw (fuzz targets), or
    // end the process. When it returns, or without one, the process ends
    // with the code (1 when that is 0, so a fatal end never reads as success).
    std::function<void(int exitCode)> onEnd;
  };
  NullFrontEnd() = default;
  explicit NullFrontEnd(Options options) : options_(std::move(options)) {}

  void showStatusText(const std::string &) override {}
  MessageAnswer showMessageBox(const MessageBoxRequest &request) override;
  void setProgressColours(Rgb, Rgb) override {}
  void setProgressRange(int, int) override {}
  void setProgressPosition(int) override {}
  void showProgress(const ProgressEvent &) override {}
  void playGuideScene(int) override {}
  [[noreturn]] void endProcess(int exitCode) override;

private:
  Options options_;
};
