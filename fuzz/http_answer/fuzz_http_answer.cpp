// Feeds arbitrary bytes as a server's whole answer (status line, headers,
// body) to the HTTP client, over a real loopback connection. The first byte
// picks the request: 'H' a HEAD, 'R' a GET with "Range: bytes=7-", anything
// else a plain GET. Whatever the
// answer, a request that did not fail must have a 2xx status and a length,
// and its body must be exactly that length.
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_http_answer: %s\n", what);
  std::abort();
}

// A loopback server that answers every connection with the current answer's
// bytes after reading the request's headers, then closes.
class AnswerServer {
public:
  AnswerServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind");
    check(listen(listener_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    check(getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) == 0, "getsockname");
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void setAnswer(std::string answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }

private:
  void serve() {
    for (;;) {
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      size_t done = 0;
      while (done < answer.size()) {
        const ssize_t n = send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      close(c);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

AnswerServer &server() {
  static AnswerServer *s = new AnswerServer; // lives as long as the process
  return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const char mode = static_cast<char>(data[0]);
  server().setAnswer(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));

  HttpServer target;
  target.host = "127.0.0.1";
  target.port = server().port();
  HttpSession session({target});
  check(session.valid(), "session");
  session.setStallTimeout(5000);
  const std::uint64_t rangeFrom = mode == 'R' ? 7 : 0;
  auto request = session.open(mode == 'H' ? "HEAD" : "GET", "/patch.rar", rangeFrom);
  check(request != nullptr, "open");
  if (mode == 'H') {
    if (!request->failed())
      check(request->status() >= 200 && request->status() < 300, "HEAD accepted a non-2xx status");
    return 0;
  }
  std::vector<char> buffer(8192);
  std::uint64_t received = 0;
  bool ok = true;
  for (;;) {
    const HttpRequest::ReadResult r = request->read(buffer.data(), buffer.size());
    received += r.bytes;
    if (!r.ok) {
      ok = false;
      break;
    }
    if (r.bytes < buffer.size()) break;
  }
  if (ok && !request->failed()) {
    check(request->status() >= 200 && request->status() < 300, "a non-2xx answer was read as a body");
    check(request->contentLength().has_value(), "a body was read without a length");
    check(received == *request->contentLength(), "the body read differs from the announced length");
  }
  (void)request->failureReason();
  (void)request->transientFailure();
  (void)request->contentRange();
  return 0;
}
