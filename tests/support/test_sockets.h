#pragma once
// The few socket calls the loopback test server makes, for POSIX sockets and
// for Winsock (test_sockets_posix.cpp, test_sockets_win.cpp). Sockets are ints.
#include <cstddef>
#include <string>

namespace testing_support::sockets {

constexpr short kReadable = 1;
constexpr short kWritable = 2;

// A listening TCP socket on 127.0.0.1 and a free port; -1 and a reason on failure.
int listenOnLoopback(int &port, std::string &error);
int acceptClient(int listener); // with TCP_NODELAY; -1 on failure
void closeSocket(int socket);
// Waits until SOCKET is ready for EVENTS or WAKE is readable, at most
// TIMEOUTMS (-1: no limit). 1: SOCKET ready, 2: WAKE readable, 0: time out.
int waitFor(int socket, short events, int wake, int timeoutMs);
// Sends what it can of N bytes: the count, 0 to try again, -1 on failure.
long sendSome(int socket, const char *data, size_t n);
long receive(int socket, char *data, size_t n);
// A socket that becomes readable once wake() is called, for ending waits.
int makeWake();
void wake(int wakeSocket);
void closeWake(int wakeSocket);

} // namespace testing_support::sockets
