/*
 * Serves one fixed page over plain HTTP from a background thread, leaving the caller's thread free
 * to run its own loop. The constructor binds and listens before it starts the thread, so clients
 * can connect as soon as it returns. Connections are answered one after another, and the
 * destructor raises the stop flag and joins the thread before it closes the listener.
 */
#include "page_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gui_testing {

namespace {

int bindLoopback(int &port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads back which one.
  a.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

} // namespace

PageServer::PageServer(std::string body, int delayMs, std::string contentType)
    : body_(std::move(body)), contentType_(std::move(contentType)), delayMs_(delayMs) {
  listener_ = bindLoopback(port_);
  if (listener_ >= 0 && ::listen(listener_, 16) == 0) thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string PageServer::address(const std::string &path) const { return "127.0.0.1:" + std::to_string(port_) + path; }

void PageServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets an idle server notice stop_ soon, so the destructor's join does not
    // hang.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    // Headers may arrive in pieces, so read on to the blank line that ends them. A client that
    // closes or stays silent for 2 s still counts as a request.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    ++requests_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_);
    while (!stop_ && std::chrono::steady_clock::now() < until)
      ::usleep(10000);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType_ +
                              "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                              body_;
    size_t sent = 0;
    while (sent < reply.size()) {
      // send may take only part of the reply, and MSG_NOSIGNAL keeps a vanished client from ending
      // the process with SIGPIPE.
      const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
}

int closedPort() {
  int port = 0;
  // Left bound without listening for the rest of the process: connections
  // are refused, and no other test can take the port meanwhile.
  bindLoopback(port);
  return port;
}

} // namespace gui_testing
