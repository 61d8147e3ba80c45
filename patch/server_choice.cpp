/*
 * Decides which server each try of a request goes to and when to give up. The caller loops: next
 * picks a server and makes it the session's current one, then failed or badList records what went
 * wrong and logs what follows. Tries count servers by offset from the starting one, while
 * badLists_ is kept by server index, with serverAt turning one into the other. When a round runs
 * out, next may pause and begin another.
 */
#include "patch/server_choice.h"

#include "app/progress_event.h"
#include "app/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

ServerPolicy ServerPolicy::of(const PatcherSettings &settings) {
  ServerPolicy policy;
  policy.signedLists = settings.listPublicKeys[0] != '\0';
  return policy;
}

bool ServerPolicy::mayServe(const HttpSession &http, size_t index, Fetched what) const {
  if (index == 0 || index >= http.serverCount()) return index == 0;
  if (what == Fetched::CheckedPatch || signedLists) return true;
  // Trusted as far as the transport: never less safe than the update server's.
  return http.server(0).scheme != "https" || http.server(index).scheme == "https";
}

bool ServerPolicy::endsAllTries(HttpFailure kind) const { return kind == HttpFailure::Tls && !signedLists; }

ServerTries::ServerTries(HttpSession &http, const ServerPolicy &policy, Fetched fetched, std::string what,
                         std::string shownPath)
    : http_(http), policy_(policy), fetched_(fetched), what_(std::move(what)), shownPath_(std::move(shownPath)),
      first_(http.currentServer()), badLists_(http.serverCount()) {
  // A starting server that may not serve this kind of request gives way to the update server,
  // which the policy always allows.
  if (first_ >= http_.serverCount() || !policy_.mayServe(http_, first_, fetched_)) first_ = 0;
}

bool ServerTries::allowed(size_t offset) const {
  // With three servers and first_ at 2, the offsets 0, 1, 2 mean servers 2, 0, 1.
  const size_t index = serverAt(offset);
  return policy_.mayServe(http_, index, fetched_) && badLists_[index].empty();
}

size_t ServerTries::nextAllowed(size_t from) const {
  size_t offset = from + 1;
  while (offset < http_.serverCount() && !allowed(offset))
    ++offset;
  return offset;
}

bool ServerTries::next() {
  if (ended_) return false;
  size_t offset = 0;
  if (tries_ == 0) {
    offset = allowed(0) ? 0 : nextAllowed(0);
  } else {
    offset = nextAllowed(offset_);
    if (offset >= http_.serverCount()) {
      // Another round only when a server is left to ask in it.
      const bool anyLeft = allowed(0) || nextAllowed(0) < http_.serverCount();
      // The pause is tested last, so nobody waits when no round can follow. With retries() at 2,
      // round_ goes 0, 1, 2: three rounds at most.
      if (!anyLeft || !roundTransient_ || round_ >= http_.retries() || !pause()) return false;
      ++round_;
      roundTransient_ = false;
      offset = allowed(0) ? 0 : nextAllowed(0);
    }
  }
  // Offset stays at the last try's server when none is left, for the caller's last report.
  if (offset >= http_.serverCount()) return false;
  offset_ = offset;
  ++tries_;
  // The choice outlasts this object: the next request's tries start from it through
  // currentServer().
  http_.useServer(serverAt(offset_));
  return true;
}

void ServerTries::failed(const HttpRequest &request) {
  failed(request.failureReason(), request.transientFailure(), request.failure());
}

void ServerTries::failed(const std::string &reason, bool transient, HttpFailure kind) {
  if (policy_.endsAllTries(kind)) {
    // No other server is asked: the run fails as it would without mirrors.
    ended_ = true;
    lastReason_ = reason;
    return;
  }
  // One transient failure is enough for the whole round. Set before note, which reads it to
  // announce a retry.
  roundTransient_ = roundTransient_ || transient;
  note(reason);
}

void ServerTries::badList(const std::string &reason) {
  // REASON must not be empty, since an empty entry means that the server gave no bad list.
  badLists_[serverAt(offset_)] = reason;
  note(reason);
}

void ServerTries::note(const std::string &reason) {
  lastReason_ = reason;
  const bool mirrors = http_.serverCount() > 1;
  const std::string where = mirrors ? " from " + currentUrl() : "";
  const size_t following = nextAllowed(offset_);
  if (following < http_.serverCount()) {
    logError("%s%s: %s; trying %s\n", what_.c_str(), where.c_str(), reason.c_str(),
             http_.server(serverAt(following)).url().c_str());
  } else if (roundTransient_ && round_ < http_.retries()) {
    logError("%s%s: %s; retrying in %s (retry %d of %d)\n", what_.c_str(), where.c_str(), reason.c_str(),
             pauseText().c_str(), round_ + 1, http_.retries());
  }
}

bool ServerTries::everyListBad() const {
  bool any = false;
  for (size_t i = 0; i < http_.serverCount(); ++i) {
    // Servers the policy rules out do not count; a mirror that is never asked would otherwise keep
    // this false.
    if (!policy_.mayServe(http_, i, fetched_)) continue;
    if (badLists_[i].empty()) return false;
    any = true;
  }
  return any;
}

std::string ServerTries::currentUrl() const { return http_.server(serverAt(offset_)).url(); }

int ServerTries::pauseMs() const {
  long long ms = http_.retryPauseMs();
  // Doubles once per finished round: 500 ms becomes 1000, then 2000. It stops once an hour is
  // reached, so doubling ends below 7200000 and fits an int.
  for (int i = 0; i < round_ && ms < 3600000; ++i)
    ms *= 2;
  return static_cast<int>(ms);
}

std::string ServerTries::pauseText() const {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", pauseMs() / 1000.0);
  return text;
}

bool ServerTries::pause() {
  ProgressEvent wait;
  wait.kind = ProgressEvent::Kind::Wait;
  wait.name = shownPath_;
  // next raises round_ only after the pause, hence the + 1.
  wait.done = static_cast<std::uint64_t>(round_ + 1);
  wait.total = static_cast<std::uint64_t>(http_.retries());
  reportProgress(wait, "Status: Retrying %s in %s (retry %d of %d)...\r\nInfo: %s\r\nProgress:-----",
                 shownPath_.c_str(), pauseText().c_str(), round_ + 1, http_.retries(), lastReason_.c_str());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs());
  while (std::chrono::steady_clock::now() < end) {
    // Sleeping at most 50 ms at a time lets a stop end the wait early; the check after the loop
    // catches one made during the last sleep.
    if (http_.stopRequested()) return false;
    const auto left = end - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return !http_.stopRequested();
}
