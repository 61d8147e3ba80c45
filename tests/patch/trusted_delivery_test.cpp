// Trusted delivery as a player meets it through pelora-patch: HTTPS against
// nginx with a certificate from a test authority, checksums held against
// what mirrors serve, resumed downloads and retries against the test server.
#include "platform/file_ops.h"
#include "support/http_test_server.h"
#include "support/nginx_server.h"
#include "support/sha256_of.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::binPath;
using testing_support::CommandResult;
using testing_support::fixturePath;
using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::NginxOptions;
using testing_support::NginxServer;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::sha256Of;
using testing_support::TrustedCa;
using testing_support::writeFile;

namespace {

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

// Several patches at a time over a server that offers HTTP/2: every request
// goes over HTTP/2, every patch arrives whole and is applied.
TEST_F(TrustedDeliveryTest, SeveralPatchesAtATimeOverHttp2) {
  publishPatch();
  std::string list;
  for (int i = 1; i <= 12; ++i) {
    const std::string name = "p" + std::to_string(i) + ".rar";
    writeFile("srv/downloads/" + name, patchBytes);
    list += std::to_string(i) + " FLD " + name + " sha256=" + sha256Of(patchBytes) + "\n";
  }
  // And one of some MiB, held back and let go by HTTP/2's flow control while it is read.
  std::string large(6 << 20, '\0');
  std::uint32_t x = 3;
  for (char &c : large)
    c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  writeFile("srv/downloads/large.bin", large);
  list += "13 FLD large.bin size=" + std::to_string(large.size()) + " sha256=" + sha256Of(large) + "\n";
  writeFile("srv/downloads/patchlist1.txt", list);
  const auto certs = testing_support::makeTestCertificates(folder() + "/certs");
  NginxOptions options{certs.serverCert, certs.serverKey};
  options.http2 = true;
  NginxServer nginx(folder() + "/nginx", folder() + "/srv", options);
  ASSERT_TRUE(nginx.running()) << nginx.errorLog();
  TrustedCa trust(certs.caFile);
  std::vector<std::string> argv = {binPath("pelora-patch"), "--dir", folder() + "/game", "--server", nginx.url(),
                                   "--downloads",           "4",     "--quiet"};
  const CommandResult r = runCommand(argv);
  EXPECT_EQ(r.status, 0) << r.err << errorLog();
  EXPECT_EQ(readFile("game/testdir/test.txt"), "test text file\r\n");
  EXPECT_EQ(readFile("game/patcher.file"), "13");
  const auto requests = nginx.protocolLog();
  EXPECT_EQ(requests.size(), 14u);
  for (const std::string &request : requests)
    EXPECT_EQ(request.rfind("HTTP/2.0 GET /downloads/", 0), 0u) << request;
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
    EXPECT_THAT(r.out, HasSubstr("Status: Failed to get patch list.\nInfo: TLS: certificate verify failed ("));
    EXPECT_EQ(nginx.accessLog(), std::vector<std::string>{});
    EXPECT_FALSE(platform::pathExists("game/patcher.file"));
    EXPECT_FALSE(platform::pathExists("game/testdir"));
  }
}

// Two mirrors before the update server: one down, one serving a tampered
// copy. The tampered copy is caught by the list's checksum and the patch is
// asked of the next server; from the tampered mirror alone the run fails with
// both values named and nothing applied.
TEST_F(TrustedDeliveryTest, MirrorDownAndMirrorWithATamperedCopy) {
  publishPatch();
  const std::string good = readFile("srv/downloads/p1.rar");
  fs::create_directories("bad/downloads");
  const std::string tampered = readFile(fixturePath("rar/rar4-store-bitflip.rar"));
  writeFile("bad/downloads/p1.rar", tampered);
  writeFile("bad/downloads/patchlist1.txt", readFile("srv/downloads/patchlist1.txt"));
  const std::string down = [this] {
    NginxServer gone(folder() + "/gone", folder() + "/srv");
    return gone.url();
  }();
  NginxServer bad(folder() + "/nginx-bad", folder() + "/bad");
  NginxServer origin(folder() + "/nginx-origin", folder() + "/srv");
  ASSERT_TRUE(bad.running() && origin.running()) << bad.errorLog() << origin.errorLog();
  const std::string mismatch =
      "checksum mismatch: the list says sha256 " + sha256Of(good) + ", the download has " + sha256Of(tampered);

  // The tampered mirror alone: a fatal failure, nothing applied, nothing recorded.
  writeFile("game/patcher.file", "0");
  CommandResult r = patch({bad.url()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(errorLog(), "Failed to download p1.rar: " + mismatch + "\r\nFailed to download file.\r\n");
  EXPECT_EQ(readFile("game/patcher.file"), "0");
  EXPECT_FALSE(platform::pathExists("game/testdir"));
  EXPECT_FALSE(platform::pathExists("game/p1.rar"));

  // With the update server after them: the patch comes from there.
  r = patch({down, bad.url(), origin.url()});
  EXPECT_EQ(r.status, 0) << r.err << errorLog();
  EXPECT_EQ(readFile("game/testdir/test.txt"), "test text file\r\n");
  EXPECT_EQ(readFile("game/patcher.file"), "1");
  EXPECT_THAT(errorLog(), HasSubstr("Failed to download p1.rar from " + bad.url() + ": " + mismatch + "; trying " +
                                    origin.url() + "\r\n"));
  EXPECT_EQ(origin.accessLog(),
            std::vector<std::string>{"GET /downloads/p1.rar 200 " + std::to_string(good.size()) + " -"});
}

// A local copy of the patch's size but other bytes (the bit-flipped stored
// member that the archive reader takes as good) is not "already downloaded"
// when the list has a checksum: the server's copy replaces it.
TEST_F(TrustedDeliveryTest, LocalCopyIsJudgedByItsChecksum) {
  publishPatch();
  writeFile("game/p1.rar", readFile(fixturePath("rar/rar4-store-bitflip.rar")));
  NginxServer nginx(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(nginx.running()) << nginx.errorLog();
  const CommandResult r = patch({nginx.url()});
  EXPECT_EQ(r.status, 0) << r.err << errorLog();
  EXPECT_EQ(readFile("game/testdir/test.txt"), "test text file\r\n");
  EXPECT_EQ(nginx.accessLog().back(), "GET /downloads/p1.rar 200 " + std::to_string(patchBytes.size()) + " -");
}

// A run killed in the middle of a download leaves the bytes received in
// patcher/resume; the next run asks for the rest only, which the server's
// log shows.
TEST_F(TrustedDeliveryTest, RunKilledHalfWayIsResumedByTheNextRun) {
  // A million bytes: reads of 10,000, so that the half is on disk whole.
  std::string big(1000000, '\0');
  std::uint32_t x = 3;
  for (char &c : big)
    c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  writeFile("srv/downloads/big.bin", big);
  writeFile("srv/downloads/patchlist1.txt",
            "1 FLD big.bin size=" + std::to_string(big.size()) + " sha256=" + sha256Of(big) + "\n");
  HttpTestServer server(folder() + "/srv");
  const size_t half = big.size() / 2;
  server.setFault("/downloads/big.bin", HttpFault::Stall, half, 1);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string tool = binPath("pelora-patch"), dir = folder() + "/game", url = server.url();
    ::execl(tool.c_str(), tool.c_str(), "--dir", dir.c_str(), "--server", url.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  // Killed once the first half is on disk.
  const auto partSize = [] {
    std::uintmax_t size = 0;
    if (fs::is_directory("game/patcher/resume"))
      for (const auto &e : fs::directory_iterator("game/patcher/resume"))
        size = e.file_size();
    return size;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (partSize() < half && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_EQ(partSize(), half);
  EXPECT_FALSE(platform::pathExists("game/patcher.file"));

  const CommandResult r = patch({server.url()});
  EXPECT_EQ(r.status, 0) << r.err << errorLog();
  EXPECT_EQ(readFile("game/patcher.file"), "1");
  EXPECT_FALSE(platform::pathExists("game/patcher/resume"));
  const auto answers = server.answers(4);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1], "GET /downloads/big.bin 200 " + std::to_string(half) + " -");
  EXPECT_EQ(answers[3],
            "GET /downloads/big.bin 206 " + std::to_string(big.size() - half) + " bytes=" + std::to_string(half) + "-");
}

} // namespace
