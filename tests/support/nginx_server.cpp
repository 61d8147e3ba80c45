/*
 * Runs nginx as a child process for each server object, reads its log files back as lines, and
 * drives the openssl program to make short-lived certificates. The constructor writes a
 * configuration, forks, and polls the port until it accepts connections. Only then does pid_
 * become positive, so it doubles as the success flag that the retry loop, running() and the
 * destructor test. Logs are read afresh from the prefix folder at each call.
 */
#include "support/nginx_server.h"

#include "support/loopback.h"
#include "support/test_support.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testing_support {
namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ARGS starts with the openssl subcommand, which the error message names, so it must not be empty.
// A nonzero status throws with what openssl wrote to standard error.
void openssl(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = runCommand(argv);
  if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

} // namespace

NginxServer::NginxServer(const std::string &prefix, const std::string &root, const NginxOptions &options)
    : prefix_(prefix), tls_(!options.certificateFile.empty() && !options.keyFile.empty()) {
  fs::create_directories(prefix + "/tmp");
  // The port from freePort() is only free at that moment, so another process can take it before
  // nginx binds; each attempt picks a new one. After five failures the constructor returns
  // normally with pid_ still -1, so callers must check running().
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = freePort();
    // Keeps nginx's scratch folders below the prefix, so it does not depend on its built-in paths
    // being writable.
    std::string tmp;
    for (const char *name : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      tmp += std::string("  ") + name + "_temp_path " + prefix + "/tmp/" + name + ";\n";
    std::string listen = "    listen 127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl" : "") +
                         (tls_ && options.http2 ? " http2" : "") + ";\n";
    if (tls_)
      listen +=
          "    ssl_certificate " + options.certificateFile + ";\n    ssl_certificate_key " + options.keyFile + ";\n";
    const std::string conf = prefix + "/nginx.conf";
    // With no daemon and no master process, nginx stays in the forked process itself, so the pid
    // from fork is the one to signal and to wait for.
    writeFile(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + prefix + "/error.log;\npid " +
                        prefix +
                        "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
                        "  log_format tests '$request_method $uri $status $body_bytes_sent $http_range';\n"
                        "  log_format protocols '$server_protocol $request_method $uri';\n"
                        "  access_log " +
                        prefix + "/access.log tests;\n  access_log " + prefix + "/protocols.log protocols;\n" + tmp +
                        "  types { text/html html php; text/plain txt; }\n"
                        "  default_type application/octet-stream;\n  server {\n" +
                        listen + "    root " + root + ";\n  }\n}\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
              (prefix + "/error.log").c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    // Up when it accepts connections; gone when the port was taken meanwhile.
    for (int i = 0; i < 100; ++i) {
      // One try lasts up to about 5 s (100 rounds of 50 ms). WNOHANG only looks whether the child
      // has exited, which ends the wait early.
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
  // No attempt succeeded, so there is no child to stop; kill with -1 would signal every process
  // this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string NginxServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> NginxServer::accessLog() const { return logLines(prefix_ + "/access.log"); }

std::vector<std::string> NginxServer::protocolLog() const { return logLines(prefix_ + "/protocols.log"); }

// Text after the last newline is dropped, so "a\nb" gives only "a": an entry still being written
// is not reported. A log that cannot be opened gives an empty list.
std::vector<std::string> NginxServer::logLines(const std::string &path) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : slurp(path)) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

std::string NginxServer::errorLog() const { return slurp(prefix_ + "/error.log"); }

TestCertificates makeTestCertificates(const std::string &folder) {
  fs::create_directories(folder);
  TestCertificates t;
  const std::string d = folder + "/";
  t.caFile = d + "ca.pem";
  // Without a passphrase on the keys (-nodes), neither openssl nor nginx stops to ask for one.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"req"};
    all.insert(all.end(), ec.begin(), ec.end());
    all.insert(all.end(), args.begin(), args.end());
    openssl(all);
  };
  // The authority comes first, because signedCert signs with its certificate and ca.key.
  req({"-x509", "-keyout", d + "ca.key", "-out", t.caFile, "-days", "2", "-subj", "/CN=Pelora Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // Makes a key and a signing request, then has the authority sign it. The alternative name goes
  // through an extension file at the signing step, where the certificate's extensions are set. The
  // paths are handed back through CERT and KEY.
  auto signedCert = [&](const std::string &name, const std::string &san, std::string &cert, std::string &key) {
    key = d + name + ".key";
    cert = d + name + ".pem";
    req({"-keyout", key, "-out", d + name + ".csr", "-subj", "/CN=" + name});
    writeFile(d + name + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    openssl({"x509", "-req", "-in", d + name + ".csr", "-CA", t.caFile, "-CAkey", d + "ca.key", "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", d + name + ".ext"});
  };
  signedCert("server", "IP:127.0.0.1,DNS:localhost", t.serverCert, t.serverKey);
  // Signed by the same authority, so a client that trusts it can fail only on the name.
  signedCert("other", "DNS:elsewhere.invalid", t.otherNameCert, t.otherNameKey);
  t.selfSignedKey = d + "self.key";
  t.selfSignedCert = d + "self.pem";
  req({"-x509", "-keyout", t.selfSignedKey, "-out", t.selfSignedCert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"});
  return t;
}

} // namespace testing_support
