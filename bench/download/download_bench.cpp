// Downloads one 512 MiB patch from nginx on loopback with pelora-patch and
// with curl -o, alternately (ours first), and prints one BENCH-ROW: the median
// of the run ratios (target: at most 1.05) and pelora-patch's peak memory
// (target: 64 MiB).
//   download_bench [SIZE_MIB] [ROUNDS]
#include "bench/common/bench_row.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

// Runs ARGV with standard output to /dev/null; wall time and peak memory.
Run runTimed(const std::vector<std::string> &argv, const std::string &dir) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.maxRssKiB = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

int freePort() {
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

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  const long sizeMiB = argc > 1 ? std::atol(argv[1]) : 512;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : bench::runs();
  char pattern[] = "/tmp/pelora-download-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string base = pattern;
  fs::create_directories(base + "/srv/downloads");
  fs::create_directories(base + "/nginx/tmp");

  { // The patch: not compressible, written once.
    std::ofstream out(base + "/srv/downloads/big.bin", std::ios::binary);
    std::vector<unsigned> block(1 << 18);
    unsigned x = 12345;
    for (long m = 0; m < sizeMiB; ++m) {
      for (unsigned &v : block)
        v = x = x * 1664525u + 1013904223u;
      out.write(reinterpret_cast<const char *>(block.data()), 1 << 20);
    }
    std::ofstream list(base + "/srv/downloads/patchlist1.txt");
    // A kind whose file the run keeps at its end: the run's time is the download's.
    list << "1 VFS big.bin\n";
  }

  const int port = freePort();
  const std::string prefix = base + "/nginx";
  {
    std::ofstream conf(prefix + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << prefix << "/error.log;\npid "
         << prefix << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
         << "  client_body_temp_path " << prefix << "/tmp/body;\n  proxy_temp_path " << prefix << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << prefix << "/tmp/fastcgi;\n  uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << prefix << "/tmp/scgi;\n  default_type application/octet-stream;\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << base << "/srv; }\n}\n";
  }
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), "-e",
            (prefix + "/error.log").c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !canConnect(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string tool = std::string(PELORA_BIN_DIR) + "/pelora-patch";

  // One untimed download of each, so that both find the file in the page cache.
  runTimed({"curl", "-s", "-o", base + "/curl.bin", url + "/downloads/big.bin"}, "");
  bench::Row row;
  row.name = "download " + std::to_string(sizeMiB) + " MiB: pelora-patch vs curl -o";
  row.maxRatio = 1.05;
  row.maxPeakMib = 64;
  for (int r = 0; r < rounds; ++r) {
    // Earlier rounds' files reach the disk first, so neither side pays for them.
    fs::remove_all(base + "/game");
    fs::create_directories(base + "/game");
    ::sync();
    const Run p = runTimed({tool, "--dir", base + "/game", "--server", url}, "");
    fs::remove(base + "/curl.bin");
    ::sync();
    const Run c = runTimed({"curl", "-s", "-o", base + "/curl.bin", url + "/downloads/big.bin"}, "");
    row.failed = row.failed || c.status != 0 || p.status != 0;
    row.ours.push_back(p.seconds);
    row.ref.push_back(c.seconds);
    row.peakMib = std::max(row.peakMib, p.maxRssKiB / 1024.0);
    std::printf("round %d: pelora-patch %.3f s, peak %.1f MiB, curl -o %.3f s\n", r + 1, p.seconds,
                p.maxRssKiB / 1024.0, c.seconds);
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  fs::remove_all(base);
  if (row.failed) std::printf("a download failed\n");
  bench::printRow(row);
  return row.failed ? 1 : 0;
}
