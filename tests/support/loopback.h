#pragma once
// Loopback sockets for tests and benchmarks that start servers of their own.
namespace testing_support {

// A free TCP port on 127.0.0.1: the system picks one for a socket that is
// then closed, so a server started next can usually bind it.
int freePort();

// Whether something accepts TCP connections on 127.0.0.1:PORT.
bool canConnect(int port);

} // namespace testing_support
