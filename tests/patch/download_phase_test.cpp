// Several downloads at a time in a whole patch run against the fault server:
// application stays in list order, one failure while others run applies and
// records nothing, a stop ends every download, and one at a time keeps
// today's order of requests.
#include "patch/download_phase.h"

#include "patch/patch_download.h"
#include "patch/patch_run.h"
#include "platform/file_ops.h"
#include "rar4_store_writer.h"
#include "support/http_test_server.h"
#include "support/patch_run_fixture.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using ::testing::Contains;
using testing_support::HttpFault;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class DownloadPhaseTest : public testing_support::PatchRunFixture {
protected:
  // Publishes N RAR patches p1.rar ... pN.rar, each with its own readme and
  // the same "same.txt" holding its number, and the list naming them.
  void publishPatches(int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) {
      const std::string tag = std::to_string(i);
      const std::string path = folder() + "/srv/patch.tmp";
      Rar4StoreWriter w(path);
      w.addFile("readme-" + tag + ".txt", "readme " + tag + std::string(static_cast<size_t>(i) * 97, '.'));
      w.addFile("same.txt", tag);
      ASSERT_TRUE(w.finish());
      publish("p" + tag + ".rar", readFile(path));
      platform::deleteFile(path);
      list += tag + " FLD p" + tag + ".rar\n";
    }
    publishList(list);
  }
  std::vector<std::string> patchRequests() const {
    std::vector<std::string> out;
    for (const std::string &r : server->requests())
      if (r.find("patchlist") == std::string::npos) out.push_back(r);
    return out;
  }
  // True once the server has seen at least N patch requests (waits up to 5 s).
  bool waitForRequests(size_t n) const {
    for (int i = 0; i < 500 && patchRequests().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return patchRequests().size() >= n;
  }
  bool nothingApplied(int n) const {
    for (int i = 1; i <= n; ++i)
      if (platform::pathExists("readme-" + std::to_string(i) + ".txt")) return false;
    return !platform::pathExists("same.txt") && !platform::pathExists("patcher.file");
  }
};

// Downloads finish in any order; the patches are applied in list order, so
// the last patch's "same.txt" is the one left, and the number is recorded.
TEST_F(DownloadPhaseTest, ManyPatchesAreAppliedInListOrder) {
  const int n = 40;
  publishPatches(n);
  // The first patches come slowly, so that later ones arrive before them.
  for (int i = 1; i <= 3; ++i)
    server->setFault("/downloads/p" + std::to_string(i) + ".rar", HttpFault::Stall, 10, 1);
  config.httpStallTimeoutMs = 300;
  settings.downloadConcurrency = 6;
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(readFile("same.txt"), std::to_string(n));
  for (int i = 1; i <= n; ++i)
    EXPECT_TRUE(platform::pathExists("readme-" + std::to_string(i) + ".txt")) << i;
  EXPECT_EQ(readFile("patcher.file"), std::to_string(n));
  // Several kept connections, never more than the downloads at a time (and the list's).
  EXPECT_GT(server->connections(), 1);
  EXPECT_LE(server->connections(), 6 + 1 + 3); // each stalled answer's connection is replaced once
  // One download scene for the phase, then the end scene.
  EXPECT_EQ(front.guideEvents(), (std::vector<int>{1, 3}));
  // Every patch's progress names it.
  const auto texts = front.statusTexts();
  for (int i = 1; i <= n; ++i)
    EXPECT_THAT(texts, Contains(::testing::StartsWith("Status: Downloaded p" + std::to_string(i) + ".rar...")));
  EXPECT_FALSE(platform::pathExists("patcher/resume"));
}

// One download fails while five others are still receiving (held open by the
// server, so only the failure can end them): the run ends at once, nothing
// is applied or recorded, the others' bytes stay in their partials, and the
// failure is the last status text.
TEST_F(DownloadPhaseTest, FailureWhileOthersRunAppliesAndRecordsNothing) {
  struct Case {
    const char *name;
    HttpFault fault;
    size_t bytes;
    FailureReason reason;
    std::string message;
    std::string status;
  } cases[] = {
      {"404", HttpFault::LateNotFound, 300, FailureReason::PatchNotReceived, "Failed to get p4.rar",
       "Status: Failed to get p4.rar\r\nInfo:-----\r\nProgress:-----"},
      {"cut short", HttpFault::ShortBody, 50, FailureReason::DownloadFailed, "Failed to download file.",
       "Status: Failed to download p4.rar...\r\nInfo: 0.05 KB of "},
  };
  const int n = 30;
  config.httpRetries = 0;
  config.httpStallTimeoutMs = 60000;
  settings.downloadConcurrency = 6;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RecordingFrontEnd seen;
    setFrontEnd(&seen);
    std::filesystem::remove_all("patcher/resume");
    platform::deleteFile("patcher/error.log");
    publishPatches(n);
    server->clearFaults();
    for (int i = 1; i <= n; ++i)
      if (i != 4) server->setFault("/downloads/p" + std::to_string(i) + ".rar", HttpFault::Stall, 100);
    server->setFault("/downloads/p4.rar", c.fault, c.bytes);
    const auto start = std::chrono::steady_clock::now();
    const Failure failure = runFailure();
    EXPECT_EQ(failure.reason, c.reason);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    setFrontEnd(&front);
    const auto texts = seen.statusTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().substr(0, c.status.size()), c.status);
    EXPECT_TRUE(nothingApplied(n));
    EXPECT_EQ(state->inProgress, 0);
    EXPECT_EQ(state->completed, 0);
    // Only the first six were ever asked for; each stalled one keeps what it received.
    EXPECT_EQ(patchRequests().size(), 6u);
    PatchEntry first{"p1.rar", PatchKind::Fld};
    first.listPath = "p1.rar";
    std::string part = keptPartialFilePath(first); // given up: flushed and put aside
    std::replace(part.begin(), part.end(), '\\', '/');
    // (With the late 404 they have all had time to receive them.)
    if (c.fault == HttpFault::LateNotFound)
      EXPECT_EQ(readFile(part).size(), 100u);
    else
      EXPECT_LE(readFile(part).size(), 100u);
    state.reset(new PatchRunState);
    server.reset(new testing_support::HttpTestServer(folder() + "/srv"));
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
  }
}

// A stop asked while six downloads are held open ends all of them promptly:
// nothing more is asked for, nothing applied or recorded.
TEST_F(DownloadPhaseTest, StopDuringTheDownloadsEndsThemAll) {
  const int n = 20;
  publishPatches(n);
  for (int i = 1; i <= n; ++i)
    server->setFault("/downloads/p" + std::to_string(i) + ".rar", HttpFault::Stall, 100);
  config.httpStallTimeoutMs = 60000;
  settings.downloadConcurrency = 6;
  startPatchRunThread(*state, config);
  ASSERT_TRUE(waitForRequests(6));
  const auto start = std::chrono::steady_clock::now();
  finishPatchRun(*state);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(patchRequests().size(), 6u);
  EXPECT_EQ(state->inProgress, 0);
  EXPECT_EQ(state->completed, 0);
  EXPECT_TRUE(nothingApplied(n));
}

// One at a time, the requests are today's: each patch's (a HEAD first for a
// copy already there) in list order, over one connection; several at a
// time, the same requests, over several connections.
TEST_F(DownloadPhaseTest, OneAtATimeKeepsTheOrderOfRequests) {
  const int n = 12;
  publishPatches(n);
  std::vector<std::string> inOrder;
  for (int i = 1; i <= n; ++i) {
    if (i == 5) inOrder.push_back("HEAD /downloads/p5.rar");
    inOrder.push_back("GET /downloads/p" + std::to_string(i) + ".rar");
  }
  for (const int concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    server.reset(new testing_support::HttpTestServer(folder() + "/srv"));
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
    platform::deleteFile("patcher.file");
    writeFile("p5.rar", "an older copy");
    settings.downloadConcurrency = concurrency;
    EXPECT_EQ(run(), PatchRunEnd::Completed);
    auto requests = patchRequests();
    if (concurrency == 1) {
      EXPECT_EQ(requests, inOrder);
      EXPECT_EQ(server->connections(), 1);
    } else {
      auto sorted = inOrder;
      std::sort(sorted.begin(), sorted.end());
      std::sort(requests.begin(), requests.end());
      EXPECT_EQ(requests, sorted);
      EXPECT_GT(server->connections(), 1);
      EXPECT_LE(server->connections(), 1 + concurrency);
    }
    EXPECT_EQ(readFile("same.txt"), std::to_string(n));
  }
}

} // namespace
