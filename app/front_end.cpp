#include "app/front_end.h"

#include "app/null_front_end.h"

#include <atomic>

namespace {
std::atomic<FrontEnd *> current{nullptr};
// A thread that reports through another front end than the process's.
thread_local FrontEnd *threadOwn = nullptr;
}

void setFrontEnd(FrontEnd *frontEnd) { current.store(frontEnd); }

void setThreadFrontEnd(FrontEnd *frontEnd) { threadOwn = frontEnd; }

FrontEnd &frontEnd() {
  if (threadOwn) return *threadOwn;
  if (FrontEnd *f = current.load()) return *f;
  static NullFrontEnd fallback(NullFrontEnd::Options{stderr, {}, {}});
  return fallback;
}
