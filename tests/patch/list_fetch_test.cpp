// Where the patch list comes from: with list keys only a list whose
// signature verifies is taken, from any server; without keys a refused
// certificate asks no other server and an https update server takes no list
// over plain HTTP; a bad list from one server fails only that server. Real
// servers on loopback: the fault server as the update server, nginx (plain
// and TLS) and a second fault server as mirrors.
#include "app/patcher_settings.h"
#include "patch/list_signature.h"
#include "platform/ed25519.h"
#include "platform/file_ops.h"
#include "rar4_store_writer.h"
#include "support/nginx_server.h"
#include "support/patch_run_fixture.h"
#include "support/sha256_of.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::NginxOptions;
using testing_support::NginxServer;
using testing_support::readFile;
using testing_support::sha256Of;
using testing_support::TrustedCa;
using testing_support::writeFile;

namespace {

const char *const kList = "/downloads/patchlist1.txt";

class ListFetchTest : public testing_support::PatchRunFixture {
protected:
  void SetUp() override {
    PatchRunFixture::SetUp();
    ::unsetenv("SSL_CERT_FILE");
    seed = *platform::ed25519NewSeed();
    publicKey = formatPublicKey(*platform::ed25519PublicKeyOf(seed));
    // The genuine release on the update server, signed.
    genuinePatch = rarPatch("data\\good.txt", "good");
    publish("p1.rar", genuinePatch);
    genuineList = "1 FLD p1.rar sha256=" + sha256Of(genuinePatch) + "\n";
    publishList(genuineList);
    publish("patchlist1.txt.sig", signatureOf(genuineList));
    // A tampered copy: a patch that replaces the game program, listed with
    // its own checksum, and the genuine list's signature beside it.
    const std::string evil = rarPatch("dProtect.exe", "tampered");
    fs::create_directories(folder() + "/bad/downloads");
    writeFile(folder() + "/bad/downloads/p1.rar", evil);
    writeFile(folder() + "/bad/downloads/patchlist1.txt", "1 FLD p1.rar sha256=" + sha256Of(evil) + "\n");
    writeFile(folder() + "/bad/downloads/patchlist1.txt.sig", signatureOf(genuineList));
    // A parked domain: an HTML page for everything asked.
    const std::string page = "<html><body>This domain is parked.</body></html>\n";
    fs::create_directories(folder() + "/parked/downloads");
    writeFile(folder() + "/parked/downloads/patchlist1.txt", page);
    writeFile(folder() + "/parked/downloads/patchlist1.txt.sig", page);
    writeFile(folder() + "/parked/downloads/p1.rar", page);
  }

  std::string rarPatch(const std::string &item, const std::string &data) {
    const std::string path = folder() + "/patch.tmp";
    Rar4StoreWriter w(path);
    w.addFile(item, data);
    EXPECT_TRUE(w.finish());
    std::string bytes = readFile(path);
    platform::deleteFile(path);
    return bytes;
  }
  std::string signatureOf(const std::string &text) const {
    return formatSignature(*platform::ed25519Sign(seed, text.data(), text.size())) + "\n";
  }
  // A fresh game folder: the game program in place, nothing patched.
  void freshGame() {
    for (const char *name : {"patcher.file", "p1.rar", "patcher/error.log"})
      platform::deleteFile(name);
    platform::deleteTree("data");
    platform::deleteTree("patcher/resume");
    writeFile("dProtect.exe", "original");
    caseFront.reset(new testing_support::RecordingFrontEnd);
    setFrontEnd(caseFront.get());
  }
  void useServers(const std::string &servers, bool withKey) {
    ASSERT_TRUE(setUpdateServers(settings, servers)) << servers;
    setListPublicKeys(settings, withKey ? publicKey : "");
  }
  // A loopback address where nothing listens.
  std::string closedPort(const std::string &scheme) {
    HttpTestServer gone(folder() + "/srv");
    return scheme + "://127.0.0.1:" + std::to_string(gone.port());
  }
  std::string lastStatus() const {
    const auto all = caseFront->statusTexts();
    return all.empty() ? "" : all.back();
  }
  std::string errorLog() const { return readFile("patcher/error.log"); }
  void expectNothingApplied() {
    EXPECT_EQ(readFile("dProtect.exe"), "original");
    EXPECT_FALSE(platform::pathExists("data"));
    EXPECT_FALSE(platform::pathExists("patcher.file"));
  }

  std::unique_ptr<testing_support::RecordingFrontEnd> caseFront{new testing_support::RecordingFrontEnd};
  platform::Ed25519Seed seed{};
  std::string publicKey, genuinePatch, genuineList;
};

// The attack of a tampered plain-HTTP mirror while the update server cannot
// be used, in the three ways it cannot: with a key, the mirror's list is
// refused (its signature is the genuine list's) and nothing of it is fetched
// or applied. An honest mirror serves a signed release in the same places.
TEST_F(ListFetchTest, WithAKeyATamperedMirrorsListIsRefused) {
  const auto certs = testing_support::makeTestCertificates(folder() + "/certs");
  NginxServer tampered(folder() + "/nginx-bad", folder() + "/bad");
  NginxServer honest(folder() + "/nginx-good", folder() + "/srv");
  NginxServer selfSigned(folder() + "/nginx-self", folder() + "/srv",
                         NginxOptions{certs.selfSignedCert, certs.selfSignedKey});
  ASSERT_TRUE(tampered.running() && honest.running() && selfSigned.running()) << tampered.errorLog();
  TrustedCa trust(certs.caFile);
  struct Case {
    const char *name;
    std::string updateServer;
    bool fault503;
  } const cases[] = {
      {"update server answers 503", server->url(), true},
      {"update server's port closed", closedPort("http"), false},
      {"update server's certificate does not verify", selfSigned.url(), false},
  };
  for (const Case &c : cases) {
    for (const bool mirrorHonest : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (mirrorHonest ? ", honest mirror" : ", tampered mirror"));
      freshGame();
      server->clearFaults();
      if (c.fault503) server->setFault(kList, HttpFault::Status, 503);
      NginxServer &mirror = mirrorHonest ? honest : tampered;
      const size_t logged = mirror.accessLog().size();
      useServers(c.updateServer + " " + mirror.url(), true);
      if (mirrorHonest) {
        EXPECT_EQ(run(), PatchRunEnd::Completed) << errorLog();
        EXPECT_EQ(readFile("data/good.txt"), "good");
        EXPECT_EQ(readFile("patcher.file"), "1");
        continue;
      }
      EXPECT_EQ(run(), PatchRunEnd::Failed) << errorLog();
      expectNothingApplied();
      EXPECT_THAT(errorLog(), HasSubstr("Failed to get /downloads/patchlist1.txt from " + mirror.url() +
                                        ": the signature did not verify: the signature does not match the list"));
      EXPECT_THAT(lastStatus(), HasSubstr("Status: Failed to get patch list.\r\nInfo: "));
      // nginx logs a request once its answer is sent, which may be just after the client has it.
      std::vector<std::string> log = mirror.accessLog();
      for (int i = 0; i < 100 && log.size() < logged + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = mirror.accessLog();
      }
      const std::vector<std::string> asked(log.begin() + static_cast<long>(logged), log.end());
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_THAT(asked[0], HasSubstr("GET /downloads/patchlist1.txt 200"));
      EXPECT_THAT(asked[1], HasSubstr("GET /downloads/patchlist1.txt.sig 200"));
    }
  }
}

// Without a key a list is trusted as far as its transport: a certificate
// that does not verify ends the run at once, and an https update server
// takes no list from a plain-HTTP mirror (an https mirror still serves).
TEST_F(ListFetchTest, WithoutAKeyNoMirrorIsAskedAfterABadCertificateOrOverAWeakerScheme) {
  const auto certs = testing_support::makeTestCertificates(folder() + "/certs");
  NginxServer tampered(folder() + "/nginx-bad", folder() + "/bad");
  NginxServer selfSigned(folder() + "/nginx-self", folder() + "/srv",
                         NginxOptions{certs.selfSignedCert, certs.selfSignedKey});
  NginxServer httpsMirror(folder() + "/nginx-tls", folder() + "/srv", NginxOptions{certs.serverCert, certs.serverKey});
  ASSERT_TRUE(tampered.running() && selfSigned.running() && httpsMirror.running()) << tampered.errorLog();
  TrustedCa trust(certs.caFile);
  struct Case {
    const char *name;
    std::string servers;
    PatchRunEnd end;
    std::string reason; // in the failed status
  } const cases[] = {
      {"bad certificate, then a plain-HTTP mirror", selfSigned.url() + " " + tampered.url(), PatchRunEnd::Failed,
       "TLS: certificate verify failed (self-signed certificate)"},
      {"bad certificate, then an https mirror", selfSigned.url() + " " + httpsMirror.url(), PatchRunEnd::Failed,
       "TLS: certificate verify failed (self-signed certificate)"},
      {"https server down, then a plain-HTTP mirror", closedPort("https") + " " + tampered.url(), PatchRunEnd::Failed,
       "connection refused"},
      {"https server down, then an https mirror", closedPort("https") + " " + httpsMirror.url(), PatchRunEnd::Completed,
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    freshGame();
    const size_t tamperedLogged = tampered.accessLog().size();
    useServers(c.servers, false);
    EXPECT_EQ(run(), c.end) << errorLog();
    EXPECT_EQ(tampered.accessLog().size(), tamperedLogged);
    EXPECT_EQ(readFile("dProtect.exe"), "original");
    if (c.end == PatchRunEnd::Completed) {
      EXPECT_EQ(readFile("data/good.txt"), "good");
    } else {
      expectNothingApplied();
      EXPECT_EQ(lastStatus(), "Status: Failed to get patch list.\r\nInfo: " + c.reason + "\r\nProgress:-----");
    }
  }
}

// The same rule for a patch: from an https update server's list, a patch
// with sha256= may come from a plain-HTTP mirror (it is held to the
// checksum), one without may not.
TEST_F(ListFetchTest, WithoutAKeyAPatchWithoutAChecksumComesOnlyOverTheUpdateServersScheme) {
  const auto certs = testing_support::makeTestCertificates(folder() + "/certs");
  fs::create_directories(folder() + "/tls/downloads");
  NginxServer update(folder() + "/nginx-tls", folder() + "/tls", NginxOptions{certs.serverCert, certs.serverKey});
  NginxServer plain(folder() + "/nginx-plain", folder() + "/srv");
  ASSERT_TRUE(update.running() && plain.running()) << update.errorLog();
  TrustedCa trust(certs.caFile);
  struct Case {
    const char *name;
    std::string list;
    PatchRunEnd end;
  } const cases[] = {
      {"with sha256=", genuineList, PatchRunEnd::Completed},
      {"without sha256=", "1 FLD p1.rar\n", PatchRunEnd::Failed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    freshGame();
    // The update server has the list but not the patch; the mirror has both.
    writeFile(folder() + "/tls/downloads/patchlist1.txt", c.list);
    useServers(update.url() + " " + plain.url(), false);
    const size_t logged = plain.accessLog().size();
    EXPECT_EQ(run(), c.end) << errorLog();
    const std::vector<std::string> log = plain.accessLog();
    const bool askedMirror = std::any_of(log.begin() + static_cast<long>(logged), log.end(),
                                         [](const std::string &l) { return l.find("p1.rar") != std::string::npos; });
    if (c.end == PatchRunEnd::Completed) {
      EXPECT_EQ(readFile("data/good.txt"), "good");
    } else {
      expectNothingApplied();
      EXPECT_EQ(lastStatus(), "Status: Failed to get p1.rar\r\nInfo:-----\r\nProgress:-----");
      EXPECT_FALSE(askedMirror);
    }
  }
}

// A parked mirror (200 and an HTML page to everything) after an update
// server that answers 503 once: the page is a bad list from the mirror, and
// the update server's list is taken in the next round.
TEST_F(ListFetchTest, ParkedMirrorDoesNotEndARunWhoseUpdateServerAnswersNext) {
  HttpTestServer parked(folder() + "/parked");
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "with a key" : "without a key");
    freshGame();
    server->clearFaults();
    server->setFault(kList, HttpFault::Status, 503, 1);
    useServers(server->url() + " " + parked.url(), withKey);
    EXPECT_EQ(run(), PatchRunEnd::Completed) << errorLog();
    EXPECT_EQ(readFile("data/good.txt"), "good");
    EXPECT_EQ(readFile("patcher.file"), "1");
    const std::string why = withKey ? "the signature did not verify: the signature file is not one signature line"
                                    : "Patch list parse error (expected non-zero patch number), around \"<html>";
    EXPECT_THAT(errorLog(), HasSubstr("Failed to get /downloads/patchlist1.txt from " + parked.url() + ": " + why));
    EXPECT_THAT(errorLog(), HasSubstr("retrying in 0.02 s (retry 1 of 3)"));
  }
}

// Only when every server has given a bad list is the run's end fatal; the
// first server's reason (the update server's) is the message.
TEST_F(ListFetchTest, EveryServerGivingABadListIsFatal) {
  HttpTestServer parked(folder() + "/parked");
  HttpTestServer tampered(folder() + "/bad");
  struct Case {
    const char *name;
    bool withKey;
    std::string listOnUpdateServer; // "" keeps the genuine signed list
    bool signatureRemoved;
    std::string message;
  } const cases[] = {
      {"no key, HTML everywhere", false, "<html>\n", false,
       "Patch list parse error (expected non-zero patch number), around \"<html>\""},
      {"key, a signature of another list everywhere", true, "1 FLD p1.rar sha256=" + std::string(64, 'b') + "\n", false,
       "The patch list's signature did not verify (the signature does not match the list (or was made with another "
       "key))"},
      {"key, no signature on the update server", true, "", true,
       "The patch list's signature did not verify (no signature at /downloads/patchlist1.txt.sig)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    freshGame();
    if (!c.listOnUpdateServer.empty()) publishList(c.listOnUpdateServer);
    if (c.signatureRemoved) platform::deleteFile(folder() + "/srv/downloads/patchlist1.txt.sig");
    useServers(server->url() + " " + (c.withKey ? tampered.url() : parked.url()), c.withKey);
    const Failure failure = runFailure();
    EXPECT_EQ(failure.reason, FailureReason::BadList);
    EXPECT_EQ(failure.message, c.message);
    expectNothingApplied();
    publishList(genuineList);
    publish("patchlist1.txt.sig", signatureOf(genuineList));
  }
}

// A signed list vouches for a patch only through its checksum: one that
// names a patch without sha256= is refused, and nothing is downloaded.
TEST_F(ListFetchTest, SignedListNamingAPatchWithoutAChecksumIsRefused) {
  const std::string list = "1 FLD p1.rar\n";
  publishList(list);
  publish("patchlist1.txt.sig", signatureOf(list));
  freshGame();
  useServers(server->url(), true);
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::BadList);
  EXPECT_EQ(failure.message, "The patch list names p1.rar (line 1) without sha256=; a signed patch list must give "
                             "every patch's checksum");
  for (const std::string &r : server->requests())
    EXPECT_EQ(r.find("p1.rar"), std::string::npos) << r;
}

// Keys that are not keys never let lists in unsigned: the run ends first.
TEST_F(ListFetchTest, MalformedKeysEndTheRunBeforeAnyRequest) {
  freshGame();
  useServers(server->url(), false);
  setListPublicKeys(settings, "ed25519:1234");
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::BadSettings);
  EXPECT_THAT(failure.message, HasSubstr("The patch list public key is malformed: 'ed25519:1234' is not"));
  EXPECT_TRUE(server->requests().empty());
}

} // namespace
