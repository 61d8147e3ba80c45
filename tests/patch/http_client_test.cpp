// The HTTP session against a real server on loopback.
#include "platform/http_client.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using testing_support::HttpFault;
using testing_support::HttpTestServer;

namespace {

class HttpClientTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    body = std::string(100000, 'x');
    // The alphabet over and over, so that a piece read from the wrong offset shows in a
    // comparison: byte 7 is 'h', and byte 99990 is 'u' (99990 % 26 = 20).
    for (size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>('a' + i % 26);
    testing_support::writeFile("srv/big.bin", body);
    testing_support::writeFile("srv/small.txt", "hello");
    // The server comes first because the session needs the port it got.
    server.reset(new HttpTestServer(folder() + "/srv"));
    session.reset(new HttpSession("127.0.0.1", server->port()));
  }
  void TearDown() override {
    // Reverse order of SetUp: the session goes while the server it talks to still exists.
    session.reset();
    server.reset();
    TempFolderTest::TearDown();
  }
  // Reads to the end of the body in pieces of CHUNK bytes, which must be above 0. A piece shorter
  // than CHUNK marks the end: 100000 bytes in pieces of 4096 make 24 full reads and a last one of
  // 1696. A body that is an exact multiple takes one more read, of 0 bytes. A failed read ends the
  // loop too, without a sign in the result, so callers ask failed() on the request.
  std::string readAll(HttpRequest &request, size_t chunk) {
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
      const auto got = request.read(&buf[0], chunk);
      // Appended before the check, so that bytes that came along with a failure are kept.
      out.append(buf, 0, got.bytes);
      if (!got.ok || got.bytes < chunk) break;
    }
    return out;
  }
  std::string body;
  std::unique_ptr<HttpTestServer> server;
  std::unique_ptr<HttpSession> session;
};

TEST_F(HttpClientTest, GetAndHeadAreMeasuredByContentLengthOnOneConnection) {
  auto head = session->open("HEAD", "/big.bin");
  ASSERT_EQ(head->contentLength(), std::optional<std::uint32_t>(100000));
  // Each request is released before the next one opens on the session; the connection count at the
  // end shows that all three shared one connection.
  head.reset();
  auto get = session->open("GET", "/big.bin");
  ASSERT_EQ(get->contentLength(), std::optional<std::uint32_t>(100000));
  // Reads block until the whole request is served: 7 bytes at a time, then the rest.
  const auto first = get->read(&std::string(7, '\0')[0], 7);
  EXPECT_EQ(first.bytes, 7u);
  // Goes on where the first read stopped, so the 7 bytes already taken must not come again.
  EXPECT_EQ(readAll(*get, 4096), body.substr(7));
  EXPECT_FALSE(get->failed());
  get.reset();
  auto again = session->open("GET", "/small.txt");
  EXPECT_EQ(readAll(*again, 100), "hello");
  EXPECT_EQ(server->connections(), 1);
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"HEAD /big.bin", "GET /big.bin", "GET /small.txt"}));
}

TEST_F(HttpClientTest, RequestsIdentifyAsAgentAndAcceptAnything) {
  auto request = session->open("GET", "/small.txt");
  ASSERT_TRUE(request->contentLength().has_value());
  EXPECT_EQ(server->lastRequestHeader("User-Agent"), "Agent");
  EXPECT_EQ(server->lastRequestHeader("Accept"), "*/*");
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentCarriesTheRequests) {
  // The "proxy" is the test server: it sees the whole URL of a server that
  // is never contacted itself.
  ::setenv("http_proxy", server->url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  {
    // Made after the environment is set, with the no_proxy variables cleared, as they could exempt
    // this host from the proxy.
    HttpSession proxied("127.0.0.2", 9);
    proxied.open("GET", "/small.txt");
  }
  ::unsetenv("http_proxy");
  // Checked after http_proxy is unset again: the environment belongs to the whole process, and an
  // assertion that returned earlier would leave the proxy to later tests. It also keeps back() off
  // an empty list.
  ASSERT_FALSE(server->requests().empty());
  EXPECT_EQ(server->requests().back(), "GET http://127.0.0.2:9/small.txt");
}

TEST_F(HttpClientTest, AnswersThatMeasureNothingAreFailures) {
  struct Case {
    const char *name;
    // "missing file" sets no fault: the name is simply not in the served folder.
    std::string path;
    HttpFault fault;
  } cases[] = {
      {"404 page", "/big.bin", HttpFault::NotFound},
      {"500 page", "/big.bin", HttpFault::ServerError},
      {"missing file", "/none.bin", HttpFault::None},
      {"no length", "/big.bin", HttpFault::NoContentLength},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server->clearFaults();
    server->setFault(c.path, c.fault);
    for (const char *verb : {"GET", "HEAD"}) {
      auto request = session->open(verb, c.path);
      EXPECT_FALSE(request->contentLength().has_value()) << verb;
      // The request has failed as soon as it is open, before any read.
      EXPECT_TRUE(request->failed()) << verb;
    }
  }
}

TEST_F(HttpClientTest, ServerThatIsDownFailsTheRequest) {
  // Asked for while the server still exists; once it is gone, nothing listens there.
  const int port = server->port();
  server.reset();
  HttpSession down("127.0.0.1", port);
  auto request = down.open("GET", "/big.bin");
  EXPECT_FALSE(request->contentLength().has_value());
  EXPECT_TRUE(request->failed());
}

TEST_F(HttpClientTest, BodyShorterThanAnnouncedFailsTheRead) {
  server->setFault("/big.bin", HttpFault::ShortBody, 5000);
  auto request = session->open("GET", "/big.bin");
  ASSERT_EQ(request->contentLength(), std::optional<std::uint32_t>(100000));
  std::string buf(100000, '\0');
  const auto got = request->read(&buf[0], buf.size());
  // A failed read still reports what arrived: 5000 of the 100000 bytes asked for, with ok false.
  EXPECT_EQ(got.bytes, 5000u);
  EXPECT_FALSE(got.ok);
}

TEST_F(HttpClientTest, StalledAnswerFailsAfterTheStallTimeout) {
  server->setFault("/big.bin", HttpFault::Stall, 1000);
  session->setStallTimeout(300);
  auto request = session->open("GET", "/big.bin");
  ASSERT_TRUE(request->contentLength().has_value());
  std::string buf(100000, '\0');
  const auto start = std::chrono::steady_clock::now();
  const auto got = request->read(&buf[0], buf.size());
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.bytes, 1000u);
  EXPECT_FALSE(request->stopped());
  // Generous next to the 300 ms timeout, so a slow machine passes but a session that ignores the
  // setting is likely to be caught.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A listening socket that never accepts, its queue already full: a new
// connection is never answered.
class FullBacklog {
public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free one; getsockname then puts it into the same address,
    // which the fillers connect to.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Linux lets a queue of length 0 hold one connection, so four attempts are more than fill it.
    // They are non-blocking because the ones left unanswered would otherwise hold up the
    // constructor.
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    // Gives the attempts time to settle in the queue before a test uses the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullBacklog() {
    for (int c : fillers_)
      ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Every failed request says why, in the user's words, and of which kind.
TEST_F(HttpClientTest, EveryFailureSaysWhy) {
  struct Case {
    const char *name;
    HttpFault fault;
    // Its meaning follows the fault: the status code for Status, the bytes sent before the trouble
    // for ShortBody and Stall, the milliseconds between bytes for the drips.
    size_t faultBytes;
    HttpFailure failure;
    std::string reason;
    bool transient; // worth another try
  } cases[] = {
      {"404", HttpFault::NotFound, 0, HttpFailure::Status, "HTTP status 404", false},
      {"403", HttpFault::Status, 403, HttpFailure::Status, "HTTP status 403", false},
      {"500", HttpFault::ServerError, 0, HttpFailure::Status, "HTTP status 500", true},
      {"503", HttpFault::Status, 503, HttpFailure::Status, "HTTP status 503", true},
      {"429", HttpFault::Status, 429, HttpFailure::Status, "HTTP status 429", true},
      {"no length", HttpFault::NoContentLength, 0, HttpFailure::NoLength, "no Content-Length", false},
      {"cut", HttpFault::ShortBody, 5000, HttpFailure::ShortBody, "body shorter than announced", true},
      {"stall", HttpFault::Stall, 1000, HttpFailure::Stalled, "stalled", true},
      // A byte every 20 ms resets the stall timer, never the floor.
      {"drip", HttpFault::Drip, 20, HttpFailure::TooSlow, "too slow", true},
      {"dripped headers", HttpFault::DripHeaders, 20, HttpFailure::TooSlow, "too slow", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server->clearFaults();
    server->setFault("/big.bin", c.fault, c.faultBytes);
    session->setStallTimeout(300);
    // At least 1024 bytes in 600 ms. A byte every 20 ms brings about 30 in that time and is too
    // slow. The stall case sends 1000 bytes, also below the floor, but its 300 ms timeout runs out
    // first, so it counts as stalled.
    session->setSpeedFloor(1024, 600);
    auto request = session->open("GET", "/big.bin");
    // Bad statuses, a missing length and slow headers fail on opening; the other faults show up
    // while the body is read.
    if (!request->failed()) readAll(*request, 100000);
    EXPECT_TRUE(request->failed());
    EXPECT_FALSE(request->stopped());
    EXPECT_EQ(request->failure(), c.failure);
    EXPECT_EQ(request->failureReason(), c.reason);
    EXPECT_EQ(request->transientFailure(), c.transient);
  }
}

// The bounds of a whole request, with short limits: its headers complete
// within 700 ms, and after 1 s of waiting at least 8 KiB for each second.
// A drip just above the window's floor (1,100 bytes every 550 ms against 1 KiB
// in 600 ms) and headers that never end are cut within those bounds; a link
// of 64 KiB/s is never cut.
TEST_F(HttpClientTest, RequestBoundsEndDripsButNotAnHonestLink) {
  struct Case {
    const char *name;
    HttpFault fault;
    size_t pieceBytes; // Paced: bytes per piece; DripHeaders: ms per line
    int everyMs;
    std::uint64_t floorBytes; // the window's floor, per 600 ms
    HttpFailure failure;      // None: the whole body arrives
    std::string reason;
  } cases[] = {
      {"drip just above the floor", HttpFault::Paced, 1100, 550, 1024, HttpFailure::TooSlow,
       "too slow (under 8192 bytes/s on average)"},
      {"header line every 50 ms", HttpFault::DripHeaders, 50, 0, 100, HttpFailure::TimedOut,
       "timed out (no complete headers in 0.7 s)"},
      {"honest link of 64 KiB/s", HttpFault::Paced, 6554, 100, 1024, HttpFailure::None, ""},
  };
  // The bounds hold as well in a sibling of the session (one of several
  // downloads at a time), which carries them over.
  for (const bool viaSibling : {false, true})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (viaSibling ? ", sibling" : ""));
      server->clearFaults();
      if (c.fault == HttpFault::Paced)
        server->setPacedFault("/big.bin", c.pieceBytes, c.everyMs);
      else
        server->setFault("/big.bin", c.fault, c.pieceBytes);
      session->setStallTimeout(5000);
      session->setSpeedFloor(c.floorBytes, 600);
      session->setHeaderTimeout(700);
      session->setAverageSpeedFloor(8192, 1000);
      const std::unique_ptr<HttpSession> sibling = session->sibling(nullptr);
      HttpSession &http = viaSibling ? *sibling : *session;
      const auto start = std::chrono::steady_clock::now();
      auto request = http.open("GET", "/big.bin");
      std::string body;
      if (!request->failed()) body = readAll(*request, 100000);
      const auto took = std::chrono::steady_clock::now() - start;
      if (c.failure == HttpFailure::None) {
        EXPECT_FALSE(request->failed()) << request->failureReason();
        EXPECT_EQ(body.size(), 100000u);
      } else {
        EXPECT_TRUE(request->failed());
        EXPECT_EQ(request->failure(), c.failure);
        EXPECT_EQ(request->failureReason(), c.reason);
        EXPECT_TRUE(request->transientFailure());
        EXPECT_LT(took, std::chrono::milliseconds(1500));
      }
    }
}

TEST_F(HttpClientTest, ConnectionFailuresSayWhy) {
  const int downPort = server->port();
  server.reset();
  FullBacklog full;
  struct Case {
    const char *name;
    std::string host;
    int port;
    HttpFailure failure;
    std::string reason;
    bool transient;
  } cases[] = {
      {"refused", "127.0.0.1", downPort, HttpFailure::Refused, "connection refused", true},
      {"not resolved", "nosuchhost.invalid", 80, HttpFailure::NotResolved, "host name not resolved", false},
      {"never answered", "127.0.0.1", full.port(), HttpFailure::TimedOut, "timed out", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpSession s(c.host, c.port);
    s.setStallTimeout(500);
    auto request = s.open("GET", "/big.bin");
    EXPECT_TRUE(request->failed());
    // A full backlog usually leaves the connection unmade, but a loaded
    // kernel may still complete it, and then the silence is a stall: both
    // say the server never answered, and both are tried again.
    if (c.failure == HttpFailure::TimedOut && request->failure() == HttpFailure::Stalled) {
      EXPECT_EQ(request->failureReason(), "stalled");
    } else {
      EXPECT_EQ(request->failure(), c.failure);
      EXPECT_EQ(request->failureReason(), c.reason);
    }
    EXPECT_EQ(request->transientFailure(), c.transient);
  }
  server.reset(new HttpTestServer(folder() + "/srv"));
}

// A request from byte N on: a server that can answers 206 with the rest and
// its Content-Range; one that cannot answers 200 with the whole file.
TEST_F(HttpClientTest, RangeRequestGetsTheRest) {
  auto rest = session->open("GET", "/big.bin", 99990);
  EXPECT_EQ(server->lastRequestHeader("Range"), "bytes=99990-");
  ASSERT_EQ(rest->status(), 206);
  // The last position counts as part of the range: 99990 to 99999 is 10 bytes.
  ASSERT_EQ(rest->contentLength(), std::optional<std::uint32_t>(10));
  ASSERT_TRUE(rest->contentRange());
  EXPECT_EQ(rest->contentRange()->first, 99990u);
  EXPECT_EQ(rest->contentRange()->last, 99999u);
  EXPECT_EQ(rest->contentRange()->total, 100000u);
  EXPECT_EQ(readAll(*rest, 4096), body.substr(99990));
  rest.reset();
  // The session still sends its Range header, as the second answer below shows, so a caller must
  // look at the status before adding the bytes to a partial file.
  server->setRangeSupport(false);
  auto whole = session->open("GET", "/big.bin", 99990);
  EXPECT_EQ(whole->status(), 200);
  EXPECT_FALSE(whole->contentRange());
  EXPECT_EQ(readAll(*whole, 4096), body);
  EXPECT_EQ(server->answers(2),
            (std::vector<std::string>{"GET /big.bin 206 10 bytes=99990-", "GET /big.bin 200 100000 bytes=99990-"}));
}

TEST_F(HttpClientTest, TimeBetweenReadsDoesNotCountAgainstTheFloor) {
  // The caller (a slow disk, a guide scene) holds the transfer for 400 ms
  // between reads of one byte: only the time spent waiting for the server
  // counts towards the floor of 64 bytes in 300 ms.
  server->setFault("/small.txt", HttpFault::Drip, 4);
  // The file has 5 bytes and can never reach 64. The test passes because the waiting adds up to
  // about 5 x 4 = 20 ms, well within 300 ms, while a single pause of 400 ms would break the floor
  // if it counted.
  session->setSpeedFloor(64, 300);
  auto request = session->open("GET", "/small.txt");
  std::string out;
  char c;
  for (int i = 0; i < 5; ++i) {
    const auto got = request->read(&c, 1);
    ASSERT_TRUE(got.ok) << request->failureReason();
    out += c;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_EQ(out, "hello");
  EXPECT_FALSE(request->failed());
}

TEST_F(HttpClientTest, StopFlagEndsAWaitPromptly) {
  server->setFault("/big.bin", HttpFault::Stall, 10);
  std::atomic<bool> stop{false};
  // Set before the request opens; the session keeps the address, and the other thread changes the
  // flag during the read.
  session->setStopFlag(&stop);
  auto request = session->open("GET", "/big.bin");
  std::thread stopper([&] {
    // Long enough for the read to have taken its 10 bytes and be waiting when the flag changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  std::string buf(100000, '\0');
  const auto start = std::chrono::steady_clock::now();
  const auto got = request->read(&buf[0], buf.size());
  // Joined before the checks, since destroying a thread that is still joinable ends the process.
  stopper.join();
  EXPECT_FALSE(got.ok);
  // Tells a stop by the caller from a stall, where stopped() stays false.
  EXPECT_TRUE(request->stopped());
  EXPECT_EQ(request->failureReason(), "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
