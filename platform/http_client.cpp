/*
 * Runs one HTTP or HTTPS request at a time over libcurl's multi interface and lets the caller pull
 * the body through blocking reads. Opening a request detaches the previous one, resets the shared
 * state in Impl, sets up the easy handle anew and pumps the transfer until the headers are
 * complete. Each read then lends its buffer to the body callback and pumps until the buffer is
 * full or the transfer ends. Callbacks run inside the pump on the caller's thread, and bytes that
 * arrive with no buffer waiting are held back for the next read. The first failure is kept, and
 * the request reports it.
 */
#include "platform/http_client.h"

#include "platform/tls_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// A long, because curl_easy_setopt takes its value as a variadic argument and reads a long for
// this option.
constexpr long kReceiveBufferSize = 256 * 1024;
// Bounds one sleep in pump, so the stop flag and the time limits are looked at about ten times a
// second even when the server sends nothing.
constexpr int kPollMilliseconds = 100;

// Sessions may be constructed on several threads, so the setup is done under call_once; the TLS
// hook has to run before curl_global_init.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::tls::beforeCurlStart();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Reads N bytes of both sides without looking for an end, so the caller checks first that the line
// is long enough. Only ASCII letters are folded, whatever the locale.
bool equalsIgnoreCase(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bytes that cannot stand in a URL as they are get percent-encoded; the rest
// of the path is sent as written in the list.
std::string escapePath(const std::string &path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as a signed char a byte such as 0xC3 would be negative, and the
  // shift would index outside the hex table. Here it gives "%C3", and a blank gives "%20". A '%'
  // passes unchanged, so a path that is already encoded is not encoded twice.
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
        c == '^') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "bytes FIRST-LAST/TOTAL" (blanks around it allowed); none unless the three
// numbers are there and FIRST <= LAST < TOTAL.
std::optional<HttpRequest::ContentRange> parseContentRange(const std::string &value) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
      ++i;
  };
  auto number = [&](std::uint64_t &out) {
    size_t digits = 0;
    out = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      // Checked before multiplying: at or below this bound, ten times the value plus a digit up to
      // 9 still fits in 64 bits.
      if (out > (UINT64_MAX - 9) / 10) return false;
      out = out * 10 + static_cast<unsigned>(value[i++] - '0');
      ++digits;
    }
    return digits > 0;
  };
  blanks();
  if (value.compare(i, 6, "bytes ") != 0) return std::nullopt;
  i += 6;
  blanks();
  HttpRequest::ContentRange r;
  if (!number(r.first) || i >= value.size() || value[i++] != '-') return std::nullopt;
  if (!number(r.last) || i >= value.size() || value[i++] != '/') return std::nullopt;
  if (!number(r.total)) return std::nullopt;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n'))
    ++i;
  // Text left after the total makes the whole value unusable. LAST is inclusive, so the highest
  // one allowed is TOTAL - 1.
  if (i != value.size() || r.first > r.last || r.last >= r.total) return std::nullopt;
  return r;
}

// Why GnuTLS refused the server's certificate, from its verification status
// (libcurl's GnuTLS flavour gives the status, not the reason, in its
// message), in the words libcurl's OpenSSL flavour uses. Empty when the status
// says nothing more than "invalid".
std::string gnutlsRefusal(long status, bool selfSigned) {
  // gnutls_certificate_status_t
  constexpr long kRevoked = 1 << 5, kSignerNotFound = 1 << 6, kSignerNotCa = 1 << 7, kInsecureAlgorithm = 1 << 8,
                 kNotActivated = 1 << 9, kExpired = 1 << 10, kSignatureFailure = 1 << 11;
  // Several bits can be set at once and the first match names the reason, so the order is a
  // ranking: a status with both the signer and the expiry bit is reported as a signer problem. A
  // status of 1026 (1024 + 2) gives "certificate has expired".
  if (status & kSignerNotFound)
    return selfSigned ? "self-signed certificate" : "unable to get local issuer certificate";
  if (status & kExpired) return "certificate has expired";
  if (status & kNotActivated) return "certificate is not yet valid";
  if (status & kRevoked) return "certificate revoked";
  if (status & kSignerNotCa) return "issuer certificate is not a certificate authority";
  if (status & kInsecureAlgorithm) return "certificate signed with an insecure algorithm";
  if (status & kSignatureFailure) return "certificate signature failure";
  return "";
}

bool tlsIsGnutls() {
  // Worked out once, at the first call; the comparison stops after the name, so the version that
  // follows it does not matter.
  static const bool gnutls = [] {
    const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
    return v && v->ssl_version && std::strncmp(v->ssl_version, "GnuTLS", 6) == 0;
  }();
  return gnutls;
}

// The certificate's own reason for a refusal that only a certificate check
// gives (the GnuTLS flavour), or empty.
std::string certificateRefusal(CURL *easy) {
  // An empty result here makes failWith fall back to libcurl's own error text.
  if (!tlsIsGnutls()) return "";
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &status) != CURLE_OK || status == 0) return "";
  // The server's own certificate (the first of its chain) is self-signed
  // when its issuer is its subject.
  bool selfSigned = false;
  // The list belongs to the easy handle and is not freed here. It is filled because open asks for
  // CURLOPT_CERTINFO under GnuTLS.
  curl_certinfo *chain = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &chain) == CURLE_OK && chain && chain->num_of_certs > 0) {
    std::string subject, issuer;
    for (curl_slist *field = chain->certinfo[0]; field; field = field->next) {
      if (std::strncmp(field->data, "Subject:", 8) == 0) subject = field->data + 8;
      if (std::strncmp(field->data, "Issuer:", 7) == 0) issuer = field->data + 7;
    }
    selfSigned = !subject.empty() && subject == issuer;
  }
  return gnutlsRefusal(status, selfSigned);
}

// The failure behind a transfer that ended with CODE; DETAIL is the client
// library's own message for it (may be empty).
std::pair<HttpFailure, std::string> failureFor(CURLcode code, const char *detail) {
  // The error buffer is empty when libcurl had nothing specific to say; the general text for the
  // code then stands in.
  const std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  // The kind chosen here decides whether transientFailure calls the failure worth another try, so
  // moving a code to another group changes that answer too.
  switch (code) {
  case CURLE_COULDNT_CONNECT:
    return {HttpFailure::Refused, "connection refused"};
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return {HttpFailure::NotResolved, "host name not resolved"};
  case CURLE_OPERATION_TIMEDOUT:
    return {HttpFailure::TimedOut, "timed out"};
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
    return {HttpFailure::Reset, "connection reset"};
  case CURLE_GOT_NOTHING:
    return {HttpFailure::Reset, "connection closed without an answer"};
  case CURLE_PARTIAL_FILE:
    return {HttpFailure::ShortBody, "body shorter than announced"};
  case CURLE_PEER_FAILED_VERIFICATION:
    return {HttpFailure::Tls, "TLS: certificate verify failed (" + text + ")"};
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_SSL_ENGINE_NOTFOUND:
  case CURLE_SSL_ENGINE_SETFAILED:
  case CURLE_SSL_SHUTDOWN_FAILED:
  case CURLE_USE_SSL_FAILED:
    return {HttpFailure::Tls, "TLS: " + text};
  default:
    return {HttpFailure::Other, text};
  }
}

} // namespace

// State shared by the session, its current request and the libcurl callbacks, which receive a
// pointer to it. The servers, handles and limits last as long as the session; the fields of the
// open request are reset in open, so a new per-request field needs its reset there.
struct HttpSession::Impl {
  std::vector<HttpServer> servers;
  size_t serverIndex = 0;
  std::string userAgent;
  CURLM *multi = nullptr;
  CURL *easy = nullptr;
  const std::atomic<bool> *stop = nullptr;
  int stallMilliseconds = 60000;
  int retries = 3;
  int retryPauseMs = 1000;
  std::uint64_t floorBytes = 1024;
  int floorMilliseconds = 60000;
  int headerMilliseconds = 60000;
  std::uint64_t averageBytesPerSecond = 8192;
  int averageAfterMilliseconds = 60000;

  // The one open request.
  HttpRequest *current = nullptr;
  // True while the easy handle is in the multi handle; detach uses it to remove the handle exactly
  // once.
  bool attached = false;
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool paused = false;
  long status = 0;
  // Kept apart from lengthValid so that open can tell a missing Content-Length from an unreadable
  // one.
  bool lengthSeen = false;
  bool lengthValid = false;
  std::uint32_t length = 0;
  std::optional<HttpRequest::ContentRange> range;
  std::uint64_t received = 0; // body bytes handed to the caller or held back
  std::string pending;        // body bytes the caller has not asked for yet
  // Start of the unread part of pending. Moving it avoids shifting the remaining bytes on every
  // small read.
  size_t pendingHead = 0;
  // The caller's buffer, set only while read is running. Null at other times, which sends arriving
  // bytes to pending.
  char *dest = nullptr;
  size_t destCap = 0;
  size_t destLen = 0;
  bool failed = false;
  bool stopped = false;
  HttpFailure failure = HttpFailure::None;
  std::string error;
  // libcurl writes into this during a transfer, so it lives as long as the easy handle does.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Clock::time_point lastProgress;
  // The speed floor: time spent waiting in this window, and what arrived in it.
  Clock::duration floorWaited{};
  std::uint64_t floorReceived = 0;
  // The whole request: when it was opened, the time spent waiting for the
  // server, and every byte (headers and body) received.
  Clock::time_point opened;
  Clock::duration requestWaited{};
  std::uint64_t requestReceived = 0;
  std::string headerLine;
  // Our own check of an https server, where the system makes it
  // (platform/tls_check.h): why the last one was refused, and the servers
  // whose connections passed it.
  std::string tlsRefusal;
  std::vector<std::string> verifiedServers;

  // Connected, the request not yet sent: the server's certificate is checked
  // on every new connection. A reused one passed the check when it was made,
  // unless a later connection to the same server was refused meanwhile.
  static int onConnected(void *user, char *, char *, int, int) {
    auto *self = static_cast<Impl *>(user);
    const HttpServer &server = self->servers[self->serverIndex];
    const std::string key = server.url();
    long connects = 0;
    curl_easy_getinfo(self->easy, CURLINFO_NUM_CONNECTS, &connects);
    auto known = std::find(self->verifiedServers.begin(), self->verifiedServers.end(), key);
    // Both conditions are needed: libcurl opened no new connection for this transfer, and the
    // server is still on the list of those that passed.
    const bool reusedVerified = connects == 0 && known != self->verifiedServers.end();
    self->tlsRefusal = platform::tls::serverRefusal(self->easy, server.host, !reusedVerified);
    if (self->tlsRefusal.empty()) {
      if (known == self->verifiedServers.end()) self->verifiedServers.push_back(key);
      return CURL_PREREQFUNC_OK;
    }
    if (known != self->verifiedServers.end()) self->verifiedServers.erase(known);
    // The abort ends the transfer with CURLE_ABORTED_BY_CALLBACK, which failWith turns into a TLS
    // failure using the text in tlsRefusal.
    return CURL_PREREQFUNC_ABORT;
  }

  void fail(HttpFailure kind, const std::string &why) {
    // The first failure wins, so a later consequence of it cannot hide the cause.
    if (failed) return;
    failed = true;
    stopped = kind == HttpFailure::Stopped;
    failure = kind;
    error = why;
  }
  void failWith(CURLcode code) {
    // The abort code alone does not say why; a non-empty tlsRefusal shows that onConnected refused
    // the server. open clears it, so it cannot come from an earlier request.
    if (code == CURLE_ABORTED_BY_CALLBACK && !tlsRefusal.empty()) {
      fail(HttpFailure::Tls, "TLS: certificate verify failed (" + tlsRefusal + ")");
      return;
    }
    std::string refusal;
    if (code == CURLE_PEER_FAILED_VERIFICATION) refusal = certificateRefusal(easy);
    const auto f = failureFor(code, refusal.empty() ? errorBuffer : refusal.c_str());
    fail(f.first, f.second);
  }

  size_t pendingSize() const { return pending.size() - pendingHead; }

  void drainPending() {
    // With no buffer set both capacities are 0 and nothing is copied. With 10 bytes held and room
    // for 4, it copies 4, moves the head to 4 and leaves 6 for the next read.
    const size_t n = std::min(pendingSize(), destCap - destLen);
    if (n == 0) return;
    std::memcpy(dest + destLen, pending.data() + pendingHead, n);
    destLen += n;
    pendingHead += n;
    if (pendingHead == pending.size()) {
      pending.clear();
      pendingHead = 0;
    }
  }

  static size_t onBody(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<Impl *>(user);
    const size_t total = size * count;
    const size_t room = self->dest ? self->destCap - self->destLen : 0;
    // Hold back at most one delivery: past that the transfer waits for the caller.
    if (room == 0 && self->pendingSize() > 0) {
      self->paused = true;
      // libcurl keeps the refused bytes and delivers them again after the pause, so none of the
      // counters may change before this return.
      return CURL_WRITEFUNC_PAUSE;
    }
    // read empties pending before it pumps, so room in the buffer means no older bytes are waiting
    // and copying straight into it keeps the order. With room for 1000 and 16384 delivered, 1000
    // go to the caller and 15384 to pending.
    const size_t direct = std::min(room, total);
    if (direct > 0) {
      std::memcpy(self->dest + self->destLen, data, direct);
      self->destLen += direct;
    }
    if (direct < total) self->pending.append(data + direct, total - direct);
    self->received += total;
    self->floorReceived += total;
    self->requestReceived += total;
    self->lastProgress = Clock::now();
    // Any other count would make libcurl end the transfer with a write error.
    return total;
  }

  static size_t onHeader(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<Impl *>(user);
    const size_t total = size * count;
    // Header bytes count as progress and towards both speed floors, so only the separate header
    // timeout stops an endless run of header lines.
    self->floorReceived += total;
    self->requestReceived += total;
    self->lastProgress = Clock::now();
    // libcurl passes one complete header line per call, without a terminating null, hence the copy
    // by length.
    self->headerLine.assign(data, total);
    self->header(self->headerLine);
    return total;
  }

  void header(const std::string &line) {
    if (line.compare(0, 5, "HTTP/") == 0) { // a new block of headers (after 1xx answers)
      lengthSeen = lengthValid = false;
      length = 0;
      range.reset();
      return;
    }
    static const char rangeName[] = "content-range:";
    const size_t rangeLen = sizeof rangeName - 1;
    if (line.size() >= rangeLen && equalsIgnoreCase(line.data(), rangeName, rangeLen)) {
      // A range that cannot be parsed leaves none, the same as no header at all.
      range = parseContentRange(line.substr(rangeLen));
      return;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      status = code;
      // The blank line after a 1xx answer does not finish the headers; the pump goes on to the
      // final answer.
      if (code >= 200 || code == 0) headersDone = true;
      return;
    }
    static const char name[] = "content-length:";
    const size_t nameLen = sizeof name - 1;
    if (line.size() < nameLen || !equalsIgnoreCase(line.data(), name, nameLen)) return;
    size_t i = nameLen;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    std::uint64_t value = 0;
    size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(line[i] - '0');
      // Leaving the loop here keeps the value far from 64-bit overflow. 4294967295 is accepted;
      // 4294967296 stops at its last digit and fails the check below.
      if (value > 0xFFFFFFFFull) break;
      ++i;
      ++digits;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
      ++i;
    lengthSeen = true;
    // Two differing lengths, or one that is not a 32-bit number, measure nothing.
    const bool good = digits > 0 && i == line.size() && value <= 0xFFFFFFFFull;
    // The same length sent twice is accepted.
    if (!good || (lengthValid && length != value)) {
      lengthValid = false;
      length = 0;
      return;
    }
    lengthValid = true;
    length = static_cast<std::uint32_t>(value);
  }

  // Drives the transfer until READY says so, the transfer ends, or it fails.
  template <typename Ready> void pump(Ready ready) {
    // Both clocks restart on entry, so time the caller spends between two reads counts neither as
    // a stall nor as waiting for the server.
    lastProgress = Clock::now();
    Clock::time_point tick = lastProgress;
    while (!failed) {
      if (stop && stop->load()) {
        fail(HttpFailure::Stopped, "stopped");
        return;
      }
      int running = 0;
      // onHeader, onBody and onConnected run inside this call, so the state that READY looks at
      // changes here.
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      // Comes before the time limits, so a pass that got what was wanted is not failed for being
      // late. On done the caller still has to look at result.
      if (ready() || done) return;
      const Clock::time_point now = Clock::now();
      if (now - lastProgress > std::chrono::milliseconds(stallMilliseconds)) {
        fail(HttpFailure::Stalled, "stalled");
        return;
      }
      // Measured from the opening of the request, not from the last progress, so arriving lines do
      // not extend it.
      if (!headersDone && now - opened > std::chrono::milliseconds(headerMilliseconds)) {
        // A server that sends header lines without end never gets to its body.
        fail(HttpFailure::TimedOut, "timed out (no complete headers in " + seconds(headerMilliseconds) + ")");
        return;
      }
      floorWaited += now - tick;
      requestWaited += now - tick;
      tick = now;
      // With the defaults, 60 s of waiting that brought fewer than 1024 bytes ends the request;
      // otherwise a new window starts from zero.
      if (floorWaited >= std::chrono::milliseconds(floorMilliseconds)) {
        if (floorReceived < floorBytes) {
          fail(HttpFailure::TooSlow, "too slow");
          return;
        }
        floorWaited = Clock::duration{};
        floorReceived = 0;
      }
      // After its first stretch, the request as a whole must keep up the
      // average rate: a drip just above the window's floor ends too.
      const double waitedSeconds = std::chrono::duration<double>(requestWaited).count();
      // Checked on every pass once the first stretch is over. With the defaults, 8192 bytes/s over
      // 60 s asks for at least 491520 bytes by then, and the amount grows with the time waited.
      if (requestWaited >= std::chrono::milliseconds(averageAfterMilliseconds) &&
          static_cast<double>(requestReceived) < static_cast<double>(averageBytesPerSecond) * waitedSeconds) {
        fail(HttpFailure::TooSlow, "too slow (under " + std::to_string(averageBytesPerSecond) + " bytes/s on average)");
        return;
      }
      curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    }
  }

  static std::string seconds(int milliseconds) {
    char text[32];
    // %g drops needless zeros: 60000 gives "60 s" and 1500 gives "1.5 s".
    std::snprintf(text, sizeof text, "%g s", milliseconds / 1000.0);
    return text;
  }

  // May be called repeatedly. Clearing current is what makes an older HttpRequest report itself as
  // closed instead of reading the state of a newer one.
  void detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
    current = nullptr;
  }
};

HttpSession::HttpSession(std::string host, int port, std::string userAgent)
    : HttpSession(std::vector<HttpServer>{HttpServer{"http", std::move(host), port}}, std::move(userAgent)) {}

HttpSession::HttpSession(std::vector<HttpServer> servers, std::string userAgent) : impl_(new Impl) {
  globalInit();
  // Keeps servers[serverIndex] valid: the list is never empty, and useServer refuses an index
  // outside it.
  if (servers.empty()) servers.push_back(HttpServer{});
  impl_->servers = std::move(servers);
  impl_->userAgent = std::move(userAgent);
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
}

HttpSession::~HttpSession() {
  // The easy handle must leave the multi handle before either is cleaned up.
  impl_->detach();
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

bool HttpSession::valid() const { return impl_->multi && impl_->easy; }
// Only the pointer is kept, so the flag must outlive its use by this session; null means there is
// nothing to stop it.
void HttpSession::setStopFlag(const std::atomic<bool> *stop) { impl_->stop = stop; }
bool HttpSession::stopRequested() const { return impl_->stop && impl_->stop->load(); }
// open uses the same value as the connect timeout.
void HttpSession::setStallTimeout(int milliseconds) { impl_->stallMilliseconds = milliseconds; }
void HttpSession::setSpeedFloor(std::uint64_t bytes, int milliseconds) {
  impl_->floorBytes = bytes;
  impl_->floorMilliseconds = milliseconds;
}
void HttpSession::setHeaderTimeout(int milliseconds) { impl_->headerMilliseconds = milliseconds; }
void HttpSession::setAverageSpeedFloor(std::uint64_t bytesPerSecond, int afterMilliseconds) {
  impl_->averageBytesPerSecond = bytesPerSecond;
  impl_->averageAfterMilliseconds = afterMilliseconds;
}
const std::string &HttpSession::host() const { return impl_->servers[impl_->serverIndex].host; }
int HttpSession::port() const { return impl_->servers[impl_->serverIndex].port; }
// Only stored here for the caller to read back: open and read make a single attempt. Negative
// values become 0.
void HttpSession::setRetryPolicy(int retries, int firstPauseMs) {
  impl_->retries = retries < 0 ? 0 : retries;
  impl_->retryPauseMs = firstPauseMs < 0 ? 0 : firstPauseMs;
}
int HttpSession::retries() const { return impl_->retries; }
int HttpSession::retryPauseMs() const { return impl_->retryPauseMs; }
std::unique_ptr<HttpSession> HttpSession::sibling(const std::atomic<bool> *stop) const {
  // The new session has its own curl handles and takes the servers and limits, but not the list of
  // verified servers, since it shares no connection with this one. The stop flag is the argument,
  // not this session's.
  std::unique_ptr<HttpSession> out(new HttpSession(impl_->servers, impl_->userAgent));
  Impl &o = *out->impl_;
  o.serverIndex = impl_->serverIndex;
  o.stop = stop;
  o.stallMilliseconds = impl_->stallMilliseconds;
  o.floorBytes = impl_->floorBytes;
  o.floorMilliseconds = impl_->floorMilliseconds;
  o.headerMilliseconds = impl_->headerMilliseconds;
  o.averageBytesPerSecond = impl_->averageBytesPerSecond;
  o.averageAfterMilliseconds = impl_->averageAfterMilliseconds;
  o.retries = impl_->retries;
  o.retryPauseMs = impl_->retryPauseMs;
  return out;
}

size_t HttpSession::serverCount() const { return impl_->servers.size(); }
void HttpSession::useServer(size_t index) {
  // An index out of range is ignored and the current server stays. The next open builds its URL
  // from the choice.
  if (index < impl_->servers.size()) impl_->serverIndex = index;
}
size_t HttpSession::currentServer() const { return impl_->serverIndex; }
const HttpServer &HttpSession::server(size_t index) const { return impl_->servers.at(index); }

// Returns a request object even when the attempt failed; the caller has to ask failed(). It blocks
// until the headers are complete, the transfer ends or a limit is hit.
std::unique_ptr<HttpRequest> HttpSession::open(const std::string &verb, const std::string &path,
                                               std::uint64_t rangeFrom) {
  Impl &s = *impl_;
  std::unique_ptr<HttpRequest> request(new HttpRequest(impl_.get()));
  // Ends whatever request was still open; its object remains usable but answers as closed.
  s.detach();
  s.current = request.get();
  s.headersDone = s.done = s.paused = s.failed = s.stopped = false;
  s.result = CURLE_OK;
  s.status = 0;
  s.lengthSeen = s.lengthValid = false;
  s.length = 0;
  s.range.reset();
  s.received = 0;
  s.pending.clear();
  s.pendingHead = 0;
  s.dest = nullptr;
  s.destCap = s.destLen = 0;
  s.failure = HttpFailure::None;
  s.error.clear();
  s.errorBuffer[0] = '\0';
  s.tlsRefusal.clear();
  s.floorWaited = Clock::duration{};
  s.floorReceived = 0;
  s.opened = Clock::now();
  s.requestWaited = Clock::duration{};
  s.requestReceived = 0;
  if (!valid()) {
    s.fail(HttpFailure::Other, "the HTTP client could not be set up");
    return request;
  }

  CURL *e = s.easy;
  // A reset keeps the connection cache of the multi handle: the connection is reused.
  curl_easy_reset(e);
  const HttpServer &server = s.servers[s.serverIndex];
  const bool tls = server.scheme == "https";
  const std::string url =
      (tls ? "https://" : "http://") + server.host + ":" + std::to_string(server.port) + escapePath(path);
  // libcurl copies string options, so the local URL and range strings may go out of scope. The
  // reset above cleared the previous options, so each one needed is set again for every request.
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Only the server's own scheme: an https server is never asked over plain HTTP.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http");
  if (tls) {
    // HTTP/2 when the server offers it in the TLS handshake, else HTTP/1.1.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The server's chain, to tell a self-signed certificate in a refusal.
    if (tlsIsGnutls()) curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
    // The system's store, or the one named for this process (tests).
    const char *caFile = std::getenv("SSL_CERT_FILE");
    if (caFile && *caFile) curl_easy_setopt(e, CURLOPT_CAINFO, caFile);
    if (platform::tls::checksServers()) {
      platform::tls::prepareTransfer(e);
      curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::onConnected);
      curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
    }
  }
  if (rangeFrom > 0) {
    // Open-ended: 500 becomes "500-", everything from byte 500 on.
    const std::string range = std::to_string(rangeFrom) + "-";
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed; its 3xx status ends as a Status failure below.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.stallMilliseconds));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errorBuffer);
  if (verb == "HEAD") {
    // Tells libcurl to expect no body, so it does not wait for the bytes that Content-Length
    // announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (verb == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) {
    s.fail(HttpFailure::Other, "the request could not be started");
    return request;
  }
  s.attached = true;
  // No buffer is set yet, so body bytes that arrive together with the headers go to pending.
  s.pump([&s] { return s.headersDone; });
  if (s.failed) return request;
  if (!s.headersDone) {
    if (s.result != CURLE_OK)
      s.failWith(s.result);
    else
      s.fail(HttpFailure::Reset, "connection closed without an answer");
    return request;
  }
  // Any 2xx passes, also a 200 in answer to a range request. A caller that resumes must check
  // status or contentRange before adding the bytes to what it has.
  if (s.status < 200 || s.status > 299) {
    s.fail(HttpFailure::Status, "HTTP status " + std::to_string(s.status));
  } else if (!s.lengthValid) {
    // A length is required, since read compares the bytes received with it to detect a body cut
    // short.
    s.fail(HttpFailure::NoLength, s.lengthSeen ? "unreadable Content-Length" : "no Content-Length");
  }
  return request;
}

// The pointer does not own the session's state and is used even in the destructor, so a request
// must be destroyed before its session.
HttpRequest::HttpRequest(HttpSession::Impl *session) : session_(session) {}

HttpRequest::~HttpRequest() {
  if (session_->current == this) session_->detach();
}

std::optional<std::uint32_t> HttpRequest::contentLength() const {
  const auto &s = *session_;
  if (s.current != this || s.status < 200 || s.status > 299 || !s.lengthValid) return std::nullopt;
  // The length stays readable after a failure in the body, but not when the failure came before
  // the headers were complete.
  if (s.failed && !s.headersDone) return std::nullopt;
  return s.length;
}

long HttpRequest::status() const { return session_->current == this ? session_->status : 0; }

std::optional<HttpRequest::ContentRange> HttpRequest::contentRange() const {
  // A range sent with any status other than 206 is ignored.
  if (session_->current != this || session_->status != 206) return std::nullopt;
  return session_->range;
}

// Blocks until N bytes are there or the body ends. A body of 1000 bytes read 600 at a time gives
// 600, then 400, then 0, all with success. Bytes that arrived before a failure are still returned
// along with the failure.
HttpRequest::ReadResult HttpRequest::read(char *buffer, size_t n) {
  auto &s = *session_;
  if (s.current != this || s.failed) return {0, false};
  if (n == 0) return {0, true};
  s.dest = buffer;
  s.destCap = n;
  s.destLen = 0;
  s.drainPending();
  if (s.destLen < n && !s.done) {
    if (s.paused) {
      // Cleared before the call, because resuming can run onBody at once and pause again; clearing
      // it afterwards would lose that new pause.
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT); // may deliver into the buffer at once
    }
    s.pump([&s] { return s.destLen == s.destCap; });
  }
  const size_t got = s.destLen;
  // The caller's buffer may be gone after the return, so later deliveries must not find it.
  s.dest = nullptr;
  s.destCap = s.destLen = 0;
  // The end of the transfer is judged only when pending is empty, so held-back bytes reach the
  // caller before a late error does.
  if (s.done && s.pendingSize() == 0 && !s.failed) {
    if (s.result != CURLE_OK)
      s.failWith(s.result);
    else if (s.received < s.length)
      s.fail(HttpFailure::ShortBody, "body shorter than announced");
  }
  return {got, !s.failed};
}

// A request displaced by a newer one counts as failed, so a loop that reads from it ends.
bool HttpRequest::failed() const { return session_->current != this || session_->failed; }
bool HttpRequest::stopped() const { return session_->current == this && session_->stopped; }
HttpFailure HttpRequest::failure() const { return session_->current == this ? session_->failure : HttpFailure::Other; }
std::string HttpRequest::failureReason() const {
  return session_->current == this ? session_->error : std::string("request closed");
}

bool HttpRequest::transientFailure() const {
  if (!failed() || session_->current != this) return false;
  switch (session_->failure) {
  case HttpFailure::Refused:
  case HttpFailure::TimedOut:
  case HttpFailure::Reset:
  case HttpFailure::Stalled:
  case HttpFailure::TooSlow:
  case HttpFailure::ShortBody:
    return true;
  case HttpFailure::Status:
    // A server error or 429 (too many requests) may pass with time; another status such as 404
    // would most likely come back the same. Unresolved names, TLS refusals, a missing length and a
    // stop fall to the default and are not transient.
    return session_->status >= 500 || session_->status == 429;
  default:
    return false;
  }
}
