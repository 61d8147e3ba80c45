#pragma once
// Which server answers which request of a patch run, and in what order:
// the one place that decides it, for the list and for every patch.
//
// Servers are the update server (index 0) and its mirrors. Without list
// keys, a list is trusted only as far as its transport: it comes from the
// update server, or from a mirror of a scheme at least as safe (an https
// update server never takes its list from a plain-HTTP mirror), and a
// certificate that does not verify ends the request at once, with no other
// server asked. With list keys every list must carry a valid signature, so
// any server may serve it; a patch the list gives a checksum for may come
// from any server either way, since it is held to that checksum.
#include "app/patcher_settings.h"
#include "platform/http_client.h"

#include <string>
#include <vector>

// What a request fetches.
enum class Fetched {
  List,           // the patch list and its signature
  CheckedPatch,   // a patch the list gives a sha256= for
  UncheckedPatch, // a patch without one (and the HEAD for its size)
};

struct ServerPolicy {
  bool signedLists = false; // the settings name list keys

  static ServerPolicy of(const PatcherSettings &settings);

  // Whether server INDEX of HTTP may answer a request for WHAT.
  bool mayServe(const HttpSession &http, size_t index, Fetched what) const;
  // Whether a failure of KIND ends the request with no other server asked.
  bool endsAllTries(HttpFailure kind) const;
};

// The tries of one request: each server the policy allows, in turn, starting
// with the one that answered last; after a round in which a failure was
// transient, a pause that doubles each time and another round, up to the
// session's retries. A server that gave a bad list (one that does not parse
// or whose signature does not verify) is not asked again. Every try followed
// by another logs why it failed and what comes next; the last failure is left
// to the caller.
class ServerTries {
public:
  // WHAT: the log lines' subject ("Failed to get P"); SHOWNPATH: the name in
  // the retry status text.
  ServerTries(HttpSession &http, const ServerPolicy &policy, Fetched fetched, std::string what, std::string shownPath);

  // Picks the server of the next try (http.useServer); false when none is
  // left, a failure ended all tries, or the run was stopped during a pause.
  bool next();

  // What the log lines of later failures say failed.
  void setWhat(std::string what) { what_ = std::move(what); }
  void failed(const HttpRequest &request);
  void failed(const std::string &reason, bool transient, HttpFailure kind = HttpFailure::Other);
  // The server of this try gave a list that cannot be used; REASON says why.
  void badList(const std::string &reason);

  const std::string &lastReason() const { return lastReason_; }
  // True when every server that may serve the request gave a bad list.
  bool everyListBad() const;
  // The URL of the server of the current try.
  std::string currentUrl() const;

private:
  bool allowed(size_t offset) const;
  size_t serverAt(size_t offset) const { return (first_ + offset) % http_.serverCount(); }
  // The offset of the next allowed server after FROM in this round, or serverCount().
  size_t nextAllowed(size_t from) const;
  void note(const std::string &reason);
  int pauseMs() const;
  std::string pauseText() const;
  bool pause();

  HttpSession &http_;
  ServerPolicy policy_;
  Fetched fetched_;
  std::string what_, shownPath_;
  size_t first_;
  size_t offset_ = 0;
  int round_ = 0;
  int tries_ = 0;
  bool roundTransient_ = false;
  bool ended_ = false;
  std::string lastReason_;
  std::vector<std::string> badLists_; // per server index; "" when none
};
