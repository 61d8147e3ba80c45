// Trusted delivery as a player meets it through pelora-patch: HTTPS against
// nginx with a certificate from a test authority, checksums held against
// what mirrors serve, resumed downloads and retries against the test server.
#include "platform/file_ops.h"
#include "platform/sha256.h"
#include "support/http_test_server.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::binPath;
using testing_support::CommandResult;
using testing_support::fixturePath;
using testing_support::NginxOptions;
using testing_support::NginxServer;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

namespace {

std::string sha256Of(const std::string &bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hexDigest();
}

// The trust given to the test authority lasts for one test.
class TrustedCa {
public:
  explicit TrustedCa(const std::string &file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustedCa() { ::unsetenv("SSL_CERT_FILE"); }
};

class TrustedDeliveryTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    ::unsetenv("SSL_CERT_FILE");
    fs::create_directories("srv/downloads");
    fs::create_directories("game");
  }
  CommandResult patch(const std::vector<std::string> &servers) {
    std::vector<std::string> argv = {binPath("pelora-patch"), "--dir", folder() + "/game"};
    for (const std::string &s : servers) {
      argv.push_back("--server");
      argv.push_back(s);
    }
    return runCommand(argv);
  }
  // A patch that puts one text file in the game folder, listed with its checksum.
  void publishPatch() {
    patchBytes = readFile(fixturePath("rar/rar4-store-folders.rar"));
    writeFile("srv/downloads/p1.rar", patchBytes);
    writeFile("srv/downloads/patchlist1.txt", "1 FLD p1.rar sha256=" + sha256Of(patchBytes) + "\n");
  }
  std::string errorLog() { return readFile("game/patcher/error.log"); }
  std::string patchBytes;
};

TEST_F(TrustedDeliveryTest, PatchesOverHttpsWithACertificateOfATrustedAuthority) {
  publishPatch();
  const auto certs = testing_support::makeTestCertificates(folder() + "/certs");
  NginxServer nginx(folder() + "/nginx", folder() + "/srv", NginxOptions{certs.serverCert, certs.serverKey});
  ASSERT_TRUE(nginx.running()) << nginx.errorLog();
  ASSERT_EQ(nginx.url().rfind("https://", 0), 0u);
  TrustedCa trust(certs.caFile);
  const CommandResult r = patch({nginx.url()});
  EXPECT_EQ(r.status, 0) << r.err << readFile("game/patcher/error.log");
  EXPECT_EQ(readFile("game/testdir/test.txt"), "test text file\r\n");
  EXPECT_EQ(readFile("game/patcher.file"), "1");
  EXPECT_EQ(nginx.accessLog(),
            (std::vector<std::string>{"GET /downloads/patchlist1.txt 200 " +
                                          std::to_string(readFile("srv/downloads/patchlist1.txt").size()) + " -",
                                      "GET /downloads/p1.rar 200 " + std::to_string(patchBytes.size()) + " -"}));
}

// A certificate the client cannot trust fails the request and says why;
// nothing is asked over plain HTTP instead, nothing is applied.
TEST_F(TrustedDeliveryTest, BadCertificateFailsAndNeverFallsBackToPlainHttp) {
  publishPatch();
  const auto certs = testing_support::makeTestCertificates(folder() + "/certs");
  struct Case {
    const char *what;
    std::string cert, key;
    bool trustTestCa;
    const char *detail;
  } cases[] = {
      {"authority not in the system store", certs.serverCert, certs.serverKey, false, "unable to get local issuer"},
      {"self-signed", certs.selfSignedCert, certs.selfSignedKey, true, "self-signed certificate"},
      {"another host's name", certs.otherNameCert, certs.otherNameKey, true, "subject name"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NginxServer nginx(folder() + "/nginx" + std::to_string(n++), folder() + "/srv", NginxOptions{c.cert, c.key});
    ASSERT_TRUE(nginx.running()) << nginx.errorLog();
    if (c.trustTestCa) ::setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    const CommandResult r = patch({nginx.url()});
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(errorLog(), HasSubstr("Failed to get /downloads/patchlist1.txt: TLS: certificate verify failed ("));
    EXPECT_THAT(errorLog(), HasSubstr(c.detail));
    EXPECT_EQ(r.out, "Status: Failed to get patch list.\nInfo:-----\nProgress:-----\n");
    EXPECT_EQ(nginx.accessLog(), std::vector<std::string>{});
    EXPECT_FALSE(platform::pathExists("game/patcher.file"));
    EXPECT_FALSE(platform::pathExists("game/testdir"));
  }
}

} // namespace
