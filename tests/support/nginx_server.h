#pragma once
// nginx for tests: started in the foreground with its own configuration, logs
// and temporary files below a prefix folder, serving one folder on a free
// loopback port, over plain HTTP or TLS. And a test certificate authority
// made with openssl, for TLS servers a client trusts only when told to
// (TrustedCa).
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

struct NginxOptions {
  // With both: TLS on the port, with this certificate (chain) and key.
  std::string certificateFile;
  std::string keyFile;
  // With TLS: HTTP/2 offered too.
  bool http2 = false;
};

class NginxServer {
public:
  NginxServer(const std::string &prefix, const std::string &root, const NginxOptions &options = {});
  ~NginxServer();
  NginxServer(const NginxServer &) = delete;
  NginxServer &operator=(const NginxServer &) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or https:// for a TLS server.
  std::string url() const;
  // Every request answered so far, as "METHOD PATH STATUS BODYBYTES RANGE"
  // ("-" for no Range header), in order.
  std::vector<std::string> accessLog() const;
  // Every request answered so far, as "PROTOCOL METHOD PATH" (PROTOCOL e.g.
  // "HTTP/1.1", "HTTP/2.0"), in order.
  std::vector<std::string> protocolLog() const;
  std::string errorLog() const;

private:
  static std::vector<std::string> logLines(const std::string &path);
  std::string prefix_;
  bool tls_ = false;
  int pid_ = -1;
  int port_ = 0;
};

// Makes a certificate authority and, signed by it, a server certificate for
// 127.0.0.1 and localhost (and one for another name, for the name check)
// below FOLDER. Throws std::runtime_error when openssl fails.
struct TestCertificates {
  std::string caFile;     // the authority's certificate: what a client trusts
  std::string serverCert; // for 127.0.0.1 / localhost
  std::string serverKey;
  std::string otherNameCert; // signed by the authority, for "elsewhere.invalid"
  std::string otherNameKey;
  std::string selfSignedCert; // for 127.0.0.1, signed by nobody the client trusts
  std::string selfSignedKey;
};
TestCertificates makeTestCertificates(const std::string &folder);

// Trust in a test authority (SSL_CERT_FILE, which the programs' TLS reads)
// for the life of the object: one test case.
class TrustedCa {
public:
  explicit TrustedCa(const std::string &file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustedCa() { ::unsetenv("SSL_CERT_FILE"); }
  TrustedCa(const TrustedCa &) = delete;
  TrustedCa &operator=(const TrustedCa &) = delete;
};

} // namespace testing_support
