// The test server's sockets on POSIX systems.
#include "support/test_sockets.h"

#include "platform/posix/fd_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support::sockets {

int listenOnLoopback(int &port, std::string &error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The chain stops at the first call that fails, so errno still belongs to it. The port is 0 at
  // bind, and getsockname reads back the one the system chose.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    // Taken before close, which may change errno.
    error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int acceptClient(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // Sends small writes at once instead of gathering them, so pieces of an answer leave when they
  // are written.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void closeSocket(int socket) { ::close(socket); }

int waitFor(int socket, short events, int wake, int timeoutMs) {
  pollfd fds[2] = {
      {socket, static_cast<short>(((events & kReadable) ? POLLIN : 0) | ((events & kWritable) ? POLLOUT : 0)), 0},
      {wake, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // The wake socket is checked first, so a wake wins over a ready SOCKET. A failed poll also
    // counts as a wake, which ends the wait rather than repeating it.
    if (r < 0 || (fds[1].revents & POLLIN)) return 2;
    // Errors and hang-ups on SOCKET give 1 too; the next send or receive then reports them.
    return r == 0 ? 0 : 1;
  }
}

long sendSome(int socket, const char *data, size_t n) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
  const ssize_t w = ::send(socket, data, n, MSG_NOSIGNAL);
  if (w < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // N must be at least 1, as a count of 0 from send becomes -1.
  return w <= 0 ? -1 : static_cast<long>(w);
}

long receive(int socket, char *data, size_t n) { return static_cast<long>(platform::posix::readSome(socket, data, n)); }

// A UDP socket on loopback connected to itself: one byte sent to it makes it
// readable.
int makeWake() {
  // Binding picks a free port, and connecting to that same address lets wake() send without naming
  // a destination.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// waitFor only polls and never reads this byte, so one wake keeps ending later waits on the same
// socket too.
void wake(int wakeSocket) {
  const char byte = 1;
  (void)!::send(wakeSocket, &byte, 1, MSG_NOSIGNAL);
}

void closeWake(int wakeSocket) { ::close(wakeSocket); }

} // namespace testing_support::sockets
