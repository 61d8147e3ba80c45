// The test server's sockets on Windows: Winsock, started once.
#include "support/test_sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

namespace testing_support::sockets {

namespace {

// Winsock calls fail before WSAStartup. Both functions that create sockets from nothing get here
// through boundOnLoopback, and call_once keeps threads from starting it twice.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Shared by the listener and the wake socket. Binds to port 0 and leaves the address with the
// chosen port in ADDR, which the listener reports and the wake socket connects to.
int boundOnLoopback(int type, sockaddr_in &addr) {
  startWinsock();
  const SOCKET s = ::socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return -1;
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

} // namespace

int listenOnLoopback(int &port, std::string &error) {
  sockaddr_in addr;
  const int s = boundOnLoopback(SOCK_STREAM, addr);
  if (s < 0 || ::listen(static_cast<SOCKET>(s), 64) != 0) {
    // The error is read before closesocket can replace it. It covers a failure in boundOnLoopback
    // as well as one in listen.
    error = "Winsock error " + std::to_string(WSAGetLastError());
    if (s >= 0) ::closesocket(static_cast<SOCKET>(s));
    return -1;
  }
  port = ntohs(addr.sin_port);
  return s;
}

int acceptClient(int listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // Small writes go out at once, as on POSIX.
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  return static_cast<int>(s);
}

void closeSocket(int socket) { ::closesocket(static_cast<SOCKET>(socket)); }

int waitFor(int socket, short events, int wake, int timeoutMs) {
  WSAPOLLFD fds[2] = {
      {static_cast<SOCKET>(socket),
       static_cast<short>(((events & kReadable) ? POLLRDNORM : 0) | ((events & kWritable) ? POLLWRNORM : 0)), 0},
      {static_cast<SOCKET>(wake), POLLRDNORM, 0}};
  const int r = ::WSAPoll(fds, 2, timeoutMs);
  // A wake wins over a ready SOCKET. An error or hang-up on the wake socket and a failed WSAPoll
  // also return 2, so the caller's wait ends instead of going on with no way to wake it.
  if (r < 0 || (fds[1].revents & (POLLRDNORM | POLLERR | POLLHUP))) return 2;
  return r == 0 ? 0 : 1;
}

long sendSome(int socket, const char *data, size_t n) {
  const int w = ::send(static_cast<SOCKET>(socket), data, static_cast<int>(n), 0);
  // A full send buffer on a non-blocking socket is no failure: 0 tells the caller to wait and try
  // again.
  if (w == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return w <= 0 ? -1 : w;
}

long receive(int socket, char *data, size_t n) {
  // Gives 0 once the peer has closed its side and -1 (SOCKET_ERROR) on failure.
  return ::recv(static_cast<SOCKET>(socket), data, static_cast<int>(n), 0);
}

// A UDP socket on loopback connected to itself: one byte sent to it makes it
// readable.
int makeWake() {
  sockaddr_in addr;
  const int s = boundOnLoopback(SOCK_DGRAM, addr);
  if (s < 0) return -1;
  // ADDR holds the socket's own address, so what it sends comes back to itself.
  if (::connect(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::closesocket(static_cast<SOCKET>(s));
    return -1;
  }
  return s;
}

// The byte stays queued, since waitFor does not read it, so waits that start after the wake end as
// well.
void wake(int wakeSocket) {
  const char byte = 1;
  ::send(static_cast<SOCKET>(wakeSocket), &byte, 1, 0);
}

void closeWake(int wakeSocket) { ::closesocket(static_cast<SOCKET>(wakeSocket)); }

} // namespace testing_support::sockets
