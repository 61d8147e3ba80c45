#pragma once
// HTTP client over libcurl in place of the system's internet client.
//
// An HttpSession is the run's internet handle and connection to one update
// server: it keeps one connection open and reuses it for every request of the
// run. A request is sent, measured by its Content-Length header, and then read
// in pull style: read(buffer, n) blocks until n bytes have arrived, the body
// has ended, or the request failed. Data the caller has not asked for yet is
// held back (the transfer is paused), so memory stays bounded whatever the
// size of the answer.
//
// A request fails when the server cannot be reached, when the answer's status
// is not 2xx, when it has no (or no readable 32-bit) Content-Length, when the
// body ends before the announced length, when nothing arrives for the stall
// timeout (60 s) while the caller waits, or when fewer than the floor's bytes
// (1 KiB) arrive in the floor's window of waiting (60 s), so that a drip of a
// byte now and then cannot hold a run for ever, when its headers are not
// complete 60 s after it was sent, or when after its first 60 s of waiting it
// has brought less than 8 KiB for each second of waiting. Redirects are not followed: a
// 3xx answer is a failure like any other non-2xx answer. A stop flag, when
// set, makes every wait give up within about 100 ms. Every failure has a kind
// and a short reason in the user's words (failureReason()).
//
// A session knows one or more servers (the update server and its mirrors);
// each request goes to the one chosen with useServer(). An https server's
// certificate is verified against the system's store (or the file named by
// SSL_CERT_FILE, for tests); a bad certificate fails the request with a TLS
// reason and is never retried over plain HTTP.
//
// The proxy comes from the environment (http_proxy, no_proxy, ...) as libcurl
// reads it. The user agent is "Agent". HTTP/2 is asked for over https
// (the server may answer in HTTP/1.1). Not thread-safe: one thread at a time
// uses a session; several downloads at a time use one sibling() each, each
// on its own thread with its own kept connection.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HttpRequest;

// Why a request failed.
enum class HttpFailure {
  None,
  Refused,     // "connection refused"
  NotResolved, // "host name not resolved"
  TimedOut,    // "timed out" (no connection within the stall timeout, or no
               // complete headers within the header timeout)
  Reset,       // "connection reset", "connection closed without an answer"
  Stalled,     // "stalled": nothing received for the stall timeout
  TooSlow,     // "too slow": under the speed floor (or the average floor)
  Tls,         // "TLS: <detail>"
  Status,      // "HTTP status <n>"
  NoLength,    // "no Content-Length", "unreadable Content-Length"
  ShortBody,   // "body shorter than announced"
  Stopped,     // "stopped": the stop flag was set
  Other,       // the client library's own text
};

// One server: "http" or "https", host and port.
struct HttpServer {
  std::string scheme = "http";
  std::string host;
  int port = 80;
  std::string url() const { return scheme + "://" + host + ":" + std::to_string(port); }
};

class HttpSession {
public:
  // Prepares the session for http://HOST:PORT; no traffic yet.
  HttpSession(std::string host, int port, std::string userAgent = "Agent");
  // Prepares the session for SERVERS (at least one); requests go to the first
  // until useServer() picks another.
  explicit HttpSession(std::vector<HttpServer> servers, std::string userAgent = "Agent");
  ~HttpSession();
  HttpSession(const HttpSession &) = delete;
  HttpSession &operator=(const HttpSession &) = delete;

  // False when libcurl could not be set up (the "internet handle cannot be
  // created" case).
  bool valid() const;

  // A flag that, once true, makes every wait of this session give up.
  void setStopFlag(const std::atomic<bool> *stop);
  bool stopRequested() const;

  // How long a request may go without receiving anything before it fails.
  void setStallTimeout(int milliseconds);
  // The speed floor: fewer than BYTES (headers and body) received in each
  // window of MILLISECONDS spent waiting for the server fails the request.
  // Time the caller spends between reads does not count.
  void setSpeedFloor(std::uint64_t bytes, int milliseconds);
  // The whole request's bounds, so that a dead or malicious server ends it
  // within minutes while a slow but honest link is never cut: the answer's
  // headers must be complete within MILLISECONDS of the request (60 s), and
  // once AFTERMILLISECONDS (60 s) have been spent waiting, the request as a
  // whole must have brought at least BYTESPERSECOND (8 KiB/s, an eighth of a
  // 64 KiB/s link) for each second spent waiting.
  void setHeaderTimeout(int milliseconds);
  void setAverageSpeedFloor(std::uint64_t bytesPerSecond, int afterMilliseconds);

  // How often a caller retries a transient failure, and the first pause
  // (each one after is twice as long). Kept here for the callers; the
  // session itself never retries.
  void setRetryPolicy(int retries, int firstPauseMs);
  int retries() const;
  int retryPauseMs() const;

  // A new session with this one's servers (starting at the current one), user
  // agent, stall timeout, header timeout, speed floors and retry policy, and
  // STOP as its stop flag, with a connection of its own; no traffic yet.
  std::unique_ptr<HttpSession> sibling(const std::atomic<bool> *stop) const;

  // Sends VERB ("GET" or "HEAD") for PATH (starting with '/') and waits until
  // the answer's headers have arrived (or the request failed). Only one
  // request is open at a time: opening another closes the previous one.
  // With RANGEFROM > 0 the request asks for the bytes from there on ("Range:
  // bytes=N-"); the answer is 206 with the rest, or 200 with the whole file.
  std::unique_ptr<HttpRequest> open(const std::string &verb, const std::string &path, std::uint64_t rangeFrom = 0);

  size_t serverCount() const;
  void useServer(size_t index);
  size_t currentServer() const;
  const HttpServer &server(size_t index) const;

  // The current server's.
  const std::string &host() const;
  int port() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

class HttpRequest {
public:
  ~HttpRequest(); // closes the request
  HttpRequest(const HttpRequest &) = delete;
  HttpRequest &operator=(const HttpRequest &) = delete;

  // The answer's Content-Length as a 32-bit number; none when the request
  // failed, the status was not 2xx, or the header is missing or unreadable.
  std::optional<std::uint32_t> contentLength() const;

  // The HTTP status of the answer (0 when none arrived).
  long status() const;

  // A 206 answer's Content-Range "bytes FIRST-LAST/TOTAL"; none when absent
  // or unreadable.
  struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
  };
  std::optional<ContentRange> contentRange() const;

  struct ReadResult {
    size_t bytes = 0; // bytes stored into the buffer
    bool ok = true;   // false: the request failed (bytes may still be > 0)
  };
  // Reads up to N bytes into BUFFER, blocking until N bytes have arrived or
  // the body has ended; a short read with ok set means the end of the body.
  ReadResult read(char *buffer, size_t n);

  // True once the request failed (connection, status, length, stall, speed
  // floor, stop, a body shorter than announced). failureReason() says why.
  bool failed() const;
  bool stopped() const; // given up because the stop flag was set
  HttpFailure failure() const;
  // A short text in the user's words: "connection refused", "host name not
  // resolved", "timed out", "stalled", "too slow", "TLS: ...", "HTTP status
  // 404", "no Content-Length", "body shorter than announced", "stopped", ...
  std::string failureReason() const;
  std::string errorText() const { return failureReason(); }
  // A failure worth another try: refused or reset connection, timeout, stall,
  // too slow, a body cut short, HTTP 5xx or 429. Not: a name not resolved,
  // TLS, other statuses, a missing length, a stop.
  bool transientFailure() const;

private:
  friend class HttpSession;
  explicit HttpRequest(HttpSession::Impl *session);
  HttpSession::Impl *session_;
};
