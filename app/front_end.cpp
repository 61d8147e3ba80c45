#include "app/front_end.h"

#include "app/null_front_end.h"

#include <atomic>

namespace {
std::atomic<FrontEnd *> current{nullptr};
}

void setFrontEnd(FrontEnd *frontEnd) { current.store(frontEnd); }

FrontEnd &frontEnd() {
  if (FrontEnd *f = current.load()) return *f;
  static NullFrontEnd fallback(NullFrontEnd::Options{stderr, {}, {}});
  return fallback;
}
