// pelora-patch, the headless front end, as a user runs it: against a stock
// web server (nginx, started here with its own configuration) and against
// the test server for the failure and fatal exit statuses.
#include "platform/file_ops.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::binPath;
using testing_support::fixturePath;
using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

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

// nginx in the foreground, with its configuration, logs and temporary files
// below PREFIX, serving ROOT on a loopback port.
class Nginx {
public:
  Nginx(const std::string &prefix, const std::string &root) {
    fs::create_directories(prefix + "/tmp");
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
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class PeloraPatchToolTest : public testing_support::TempFolderTest {
protected:
  testing_support::CommandResult patch(const std::string &server, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {binPath("pelora-patch"), "--dir", folder() + "/game", "--server", server};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runCommand(argv);
  }
};

TEST_F(PeloraPatchToolTest, PatchesAGameFromNginx) {
  fs::create_directories("srv/downloads/2026");
  fs::copy_file(fixturePath("rar/rar4-store-folders.rar"), "srv/downloads/2026/first.rar");
  fs::copy_file(fixturePath("rar/rar5-store.rar"), "srv/downloads/second.rar");
  writeFile("srv/downloads/patchlist1.txt",
            "// demo list\n1 FLD 2026/first.rar\n2 FLD second.rar\n3 FLD testemptydir\\*\n4 FLD old.txt*\n");
  writeFile("game/old.txt", "old");
  Nginx nginx(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(nginx.running()) << readFile(folder() + "/nginx/error.log");

  auto first = patch(nginx.url());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("Status: Downloaded 2026/first.rar...\nInfo: 0.79 KB\nProgress:-----\n"));
  EXPECT_THAT(first.out, HasSubstr("Status: Patch process complete at number 4.\nInfo:-----\nProgress:-----\n"));
  // No display: each download scene and the end scene print the guide's
  // failure box, and the run goes on.
  const std::string guideBox = "[Drovik Agent] There was an error initializing Microsoft Agent, code = 0x80040154\n";
  EXPECT_EQ(first.err, guideBox + guideBox + guideBox);
  EXPECT_EQ(readFile("game/testdir/test.txt"), "test text file\r\n");
  EXPECT_EQ(readFile("game/cebula.txt").size(), 814u);
  EXPECT_FALSE(platform::pathExists("game/testemptydir"));
  EXPECT_FALSE(platform::pathExists("game/old.txt"));
  EXPECT_FALSE(platform::pathExists("game/first.rar"));
  EXPECT_EQ(readFile("game/patcher.file"), "4");
  EXPECT_TRUE(platform::isFolder("game/patcher"));

  auto second = patch(nginx.url());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Status: No new updates.\nInfo:-----\nProgress:-----\n");
  EXPECT_EQ(second.err, "");
}

TEST_F(PeloraPatchToolTest, ExitStatusTellsFailureFromFatalEnd) {
  fs::create_directories("srv/downloads");
  platform::createFolder("game");
  HttpTestServer server(folder() + "/srv");

  // The list is missing: the run ends on a failure.
  auto failed = patch(server.url());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "[Error] Failed to get /downloads/patchlist1.txt\n");
  EXPECT_EQ(failed.out, "Status: Failed to get patch list.\nInfo:-----\nProgress:-----\n");

  // A parse fault is fatal: status 2, the message on standard error and in the log.
  writeFile("srv/downloads/patchlist1.txt", "0 FLD zero.rar\n");
  auto fatal = patch(server.url());
  EXPECT_EQ(fatal.status, 2);
  const std::string message = "Patch list parse error (expected non-zero patch number), around \"0 FLD zero.rar\"";
  EXPECT_EQ(fatal.err, "[Error] " + message + "\n");
  EXPECT_EQ(readFile("game/patcher/error.log"), message + "\r\n");
  EXPECT_FALSE(platform::pathExists("game/patcher.file"));
}

TEST_F(PeloraPatchToolTest, CommandLine) {
  auto help = runCommand({binPath("pelora-patch"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--main-archive NAME"));
  EXPECT_THAT(help.out, HasSubstr("--classic"));
  auto bad = runCommand({binPath("pelora-patch"), "--server", "ftp://x/y"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--server wants http://host:port"));
  auto unknown = runCommand({binPath("pelora-patch"), "--frobnicate"});
  EXPECT_EQ(unknown.status, 2);
}

} // namespace
