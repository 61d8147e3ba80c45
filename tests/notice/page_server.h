#pragma once
// A tiny HTTP server on 127.0.0.1 (a free port) that answers every GET with
// one page, sent as text/html (or CONTENTTYPE), optionally after a delay.
#include <atomic>
#include <string>
#include <thread>

namespace gui_testing {

class PageServer {
public:
  explicit PageServer(std::string body, int delayMs = 0, std::string contentType = "text/html; charset=utf-8");
  ~PageServer();
  int port() const { return port_; }
  // "127.0.0.1:PORT" + PATH: an address without scheme, as the settings hold it.
  std::string address(const std::string &path) const;
  int requests() const { return requests_; }

private:
  void serve();
  std::string body_;
  std::string contentType_;
  int delayMs_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens (connections are refused).
int closedPort();

} // namespace gui_testing
