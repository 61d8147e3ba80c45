// Programs a benchmark starts: a timed run with its peak memory, a free
// loopback port, and nginx serving a folder on loopback.
//
//   const int port = bench::freePort();
//   bench::Nginx nginx(base + "/nginx", base + "/srv", port);
//   const bench::Run r = bench::runTimed({"curl", "-s", "-o", "x", url}, "");
#pragma once

#include "platform/file.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1; // exit status, 128 after a signal
};

// Starts ARGV (no shell) in DIR with standard output, and standard error
// when QUIETERRORS, to /dev/null.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, bool quietErrors) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (quietErrors) ::dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs ARGV with standard output to /dev/null; its wall time and peak memory.
inline Run runTimed(const std::vector<std::string> &argv, const std::string &dir, bool quietErrors = false) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(argv, dir, quietErrors);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.maxRssKiB = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

// Runs ARGV as runTimed does, reading its standard output: MARKSECONDS is
// when a line holding MARK first appeared (< 0 when none did).
inline Run runTimedMarked(const std::vector<std::string> &argv, const std::string &mark, double &markSeconds) {
  markSeconds = -1;
  int out[2];
  if (::pipe(out) != 0) return Run{};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  platform::File output(out[0]);
  std::string pending;
  char buf[65536];
  for (;;) {
    const std::int64_t n = output.read(buf, sizeof buf);
    if (n <= 0) break;
    if (markSeconds >= 0) continue;
    pending.append(buf, static_cast<size_t>(n));
    if (pending.find(mark) != std::string::npos)
      markSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    else if (pending.size() > mark.size())
      pending.erase(0, pending.size() - mark.size());
  }
  output.close();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.maxRssKiB = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

// A loopback port no one listens on now.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// True once something listens on PORT (waits up to 5 s).
inline bool waitForPort(int port) {
  for (int i = 0; i < 100; ++i) {
    if (canConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// nginx in the foreground serving ROOT on 127.0.0.1:PORT over plain HTTP, its
// files below PREFIX; stopped by the destructor.
class Nginx {
public:
  Nginx(const std::string &prefix, const std::string &root, int port) {
    std::filesystem::create_directories(prefix + "/tmp");
    {
      std::ofstream conf(prefix + "/nginx.conf");
      conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << prefix << "/error.log;\npid "
           << prefix << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  sendfile on;\n"
           << "  keepalive_requests 100000;\n"
           << "  client_body_temp_path " << prefix << "/tmp/body;\n  proxy_temp_path " << prefix << "/tmp/proxy;\n"
           << "  fastcgi_temp_path " << prefix << "/tmp/fastcgi;\n  uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n"
           << "  scgi_temp_path " << prefix << "/tmp/scgi;\n  default_type application/octet-stream;\n"
           << "  server { listen 127.0.0.1:" << port << "; root " << root << "; }\n}\n";
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), "-e",
              (prefix + "/error.log").c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    running_ = waitForPort(port);
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx &) = delete;
  Nginx &operator=(const Nginx &) = delete;
  bool running() const { return running_; }

private:
  pid_t pid_ = -1;
  bool running_ = false;
};

} // namespace bench
