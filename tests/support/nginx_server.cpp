#include "support/nginx_server.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

namespace {

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A free loopback port: the system picks one for a socket that is then closed.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

} // namespace

NginxServer::NginxServer(const std::string &prefix, const std::string &root) {
  std::filesystem::create_directories(prefix + "/tmp");
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = freePort();
    const std::string conf = prefix + "/nginx.conf";
    writeFile(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "error_log " +
                        prefix + "/error.log;\npid " + prefix +
                        "/nginx.pid;\n"
                        "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                        "  client_body_temp_path " +
                        prefix + "/tmp/body;\n  proxy_temp_path " + prefix +
                        "/tmp/proxy;\n"
                        "  fastcgi_temp_path " +
                        prefix + "/tmp/fastcgi;\n  uwsgi_temp_path " + prefix +
                        "/tmp/uwsgi;\n"
                        "  scgi_temp_path " +
                        prefix +
                        "/tmp/scgi;\n"
                        "  types { text/html html php; text/plain txt; }\n  default_type application/octet-stream;\n"
                        "  server { listen 127.0.0.1:" +
                        std::to_string(port_) + "; root " + root + "; }\n}\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
              (prefix + "/error.log").c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    // Up when it accepts connections; gone when the port was taken meanwhile.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (canConnect(port_)) {
        pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

} // namespace testing_support
