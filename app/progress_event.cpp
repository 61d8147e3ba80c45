/*
 * Builds a Download event for one patch; item, bytes and text keep their empty defaults for the
 * caller.
 */
#include "app/progress_event.h"

ProgressEvent downloadEvent(ProgressEvent::Phase phase, const std::string &listPath, std::uint64_t done,
                            std::uint64_t total) {
  ProgressEvent event;
  event.kind = ProgressEvent::Kind::Download;
  event.phase = phase;
  event.name = listPath;
  event.done = done;
  event.total = total;
  return event;
}
