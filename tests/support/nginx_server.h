#pragma once
// A stock nginx for tests: in the foreground, with its configuration, logs
// and temporary files below PREFIX, serving ROOT on a free loopback port.
#include <string>
#include <sys/types.h>

namespace testing_support {

class NginxServer {
public:
  NginxServer(const std::string &prefix, const std::string &root);
  ~NginxServer();
  NginxServer(const NginxServer &) = delete;
  NginxServer &operator=(const NginxServer &) = delete;
  bool running() const { return pid_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace testing_support
