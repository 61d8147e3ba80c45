// Downloads one 512 MiB patch from nginx on loopback with pelora-patch and
// with curl -o, alternately (ours first), and prints three BENCH-ROWs with the
// median of the run ratios and pelora-patch's peak memory (target: 64 MiB):
// - plain HTTP, a list line without fields (target: at most 1.05);
// - plain HTTP, the line with size= and sha256=, so that the download is
//   hashed as it arrives (target: at most 1.10);
// - HTTPS with a certificate of a test authority made with openssl, trusted
//   through SSL_CERT_FILE by pelora-patch and --cacert by curl, with the
//   checksum (target: at most 1.10 of curl over the same TLS server).
//   download_bench [SIZE_MIB] [ROUNDS]
#include "bench/common/bench_process.h"
#include "bench/common/bench_row.h"
#include "support/loopback.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench::Run;
using bench::runTimed;
using bench::spawn;
using testing_support::canConnect;
using testing_support::freePort;

namespace {

// Runs ARGV (no shell) and waits; true on exit status 0.
bool runQuiet(const std::vector<std::string> &argv) {
  const pid_t pid = spawn(argv, "", true);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test authority and a certificate for 127.0.0.1 signed by it.
bool makeCertificates(const std::string &d) {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"openssl", "req"};
    all.insert(all.end(), ec.begin(), ec.end());
    all.insert(all.end(), args.begin(), args.end());
    return runQuiet(all);
  };
  std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  return req({"-x509", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Bench CA",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
         req({"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"}) &&
         runQuiet({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                   "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
}

// The SHA-256 of FILE as sha256sum prints it.
std::string sha256Of(const std::string &file) {
  std::string out;
  if (FILE *p = ::popen(("sha256sum '" + file + "'").c_str(), "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof buf, p)) out.assign(buf, 64);
    ::pclose(p);
  }
  return out;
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
  fs::create_directories(base + "/certs");

  { // The patch: not compressible, written once.
    std::ofstream out(base + "/srv/downloads/big.bin", std::ios::binary);
    std::vector<unsigned> block(1 << 18);
    unsigned x = 12345;
    for (long m = 0; m < sizeMiB; ++m) {
      for (unsigned &v : block)
        v = x = x * 1664525u + 1013904223u;
      out.write(reinterpret_cast<const char *>(block.data()), 1 << 20);
    }
  }
  const std::string checksum = sha256Of(base + "/srv/downloads/big.bin");
  if (checksum.size() != 64 || !makeCertificates(base + "/certs")) {
    std::printf("cannot hash the patch or make the certificates\n");
    return 1;
  }

  // One nginx, a plain port and a TLS port.
  const int port = freePort();
  int tlsPort = freePort();
  while (tlsPort == port)
    tlsPort = freePort();
  const std::string prefix = base + "/nginx";
  {
    std::ofstream conf(prefix + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << prefix << "/error.log;\npid "
         << prefix << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
         << "  client_body_temp_path " << prefix << "/tmp/body;\n  proxy_temp_path " << prefix << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << prefix << "/tmp/fastcgi;\n  uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << prefix << "/tmp/scgi;\n  default_type application/octet-stream;\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << base << "/srv; }\n"
         << "  server { listen 127.0.0.1:" << tlsPort << " ssl; root " << base << "/srv;\n"
         << "    ssl_certificate " << base << "/certs/server.pem; ssl_certificate_key " << base
         << "/certs/server.key; }\n}\n";
  }
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), "-e",
            (prefix + "/error.log").c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !(canConnect(port) && canConnect(tlsPort)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string tool = std::string(PELORA_BIN_DIR) + "/pelora-patch";
  const std::string caFile = base + "/certs/ca.pem";

  struct Variant {
    const char *name;
    std::string url;
    bool checksum;
    double maxRatio;
  } variants[] = {
      {"download", "http://127.0.0.1:" + std::to_string(port), false, 1.05},
      {"download with sha256", "http://127.0.0.1:" + std::to_string(port), true, 1.10},
      {"download over HTTPS with sha256", "https://127.0.0.1:" + std::to_string(tlsPort), true, 1.10},
  };
  bool failed = false;
  for (const Variant &v : variants) {
    { // A kind whose file the run keeps at its end: the run's time is the download's.
      std::ofstream list(base + "/srv/downloads/patchlist1.txt");
      list << "1 VFS big.bin";
      if (v.checksum) list << " size=" << (sizeMiB << 20) << " sha256=" << checksum;
      list << "\n";
    }
    const std::vector<std::string> curl = {
        "curl", "-s", "--cacert", caFile, "-o", base + "/curl.bin", v.url + "/downloads/big.bin"};
    // One untimed download of each, so that both find the file in the page cache.
    runTimed(curl, "");
    bench::Row row;
    row.name = std::string(v.name) + " " + std::to_string(sizeMiB) + " MiB: pelora-patch vs curl -o";
    row.maxRatio = v.maxRatio;
    row.maxPeakMib = 64;
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    for (int r = 0; r < rounds; ++r) {
      // Earlier rounds' files reach the disk first, so neither side pays for them.
      fs::remove_all(base + "/game");
      fs::create_directories(base + "/game");
      ::sync();
      const Run p = runTimed({tool, "--dir", base + "/game", "--server", v.url}, "");
      fs::remove(base + "/curl.bin");
      ::sync();
      const Run c = runTimed(curl, "");
      row.failed = row.failed || c.status != 0 || p.status != 0;
      row.ours.push_back(p.seconds);
      row.ref.push_back(c.seconds);
      row.peakMib = std::max(row.peakMib, p.maxRssKiB / 1024.0);
      std::printf("%s round %d: pelora-patch %.3f s, peak %.1f MiB, curl -o %.3f s\n", v.name, r + 1, p.seconds,
                  p.maxRssKiB / 1024.0, c.seconds);
    }
    ::unsetenv("SSL_CERT_FILE");
    if (row.failed) std::printf("a download failed\n");
    failed = failed || row.failed;
    bench::printRow(row);
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  fs::remove_all(base);
  return failed ? 1 : 0;
}
