// The patch run end to end against a real HTTP server on loopback: the list,
// downloads, folder patches, the stored number and every failure row.
#include "patch/patch_run.h"

#include "app/patcher_settings.h"
#include "patch/patch_download.h"
#include "platform/file_ops.h"
#include "platform/http_client.h"
#include "rar4_store_writer.h"
#include "support/http_test_server.h"
#include "support/patch_run_fixture.h"
#include "support/sha256_of.h"
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::FatalEnd;
using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::readFile;
using testing_support::sha256Of;
using testing_support::writeFile;

namespace {

const char *const kList = "/downloads/patchlist1.txt";
// The list's failure status keeps the reason once the box is answered.
std::string listFailed(const std::string &reason) {
  return "Status: Failed to get patch list.\r\nInfo: " + reason + "\r\nProgress:-----";
}

class PatchRunTest : public testing_support::PatchRunFixture {
protected:
  // A RAR patch with a folder and two files.
  std::string rarPatch(const std::string &tag) {
    const std::string path = folder() + "/srv/patch.tmp";
    Rar4StoreWriter w(path);
    w.addFile("data\\" + tag + ".txt", "contents of " + tag);
    w.addFile("readme-" + tag + ".txt", "readme " + tag);
    w.addFolder("data");
    EXPECT_TRUE(w.finish());
    std::string bytes = readFile(path);
    platform::deleteFile(path);
    return bytes;
  }

  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const std::string &r : server->requests())
      if (r.rfind("GET ", 0) == 0 && r != std::string("GET ") + kList) out.push_back(r);
    return out;
  }
  // A new recorder for one case of a table.
  void freshFrontEnd() {
    caseFront.reset(new testing_support::RecordingFrontEnd);
    rec = caseFront.get();
    setFrontEnd(rec);
  }
  const std::string &lastStatus() {
    statuses = rec->statusTexts();
    static const std::string none;
    return statuses.empty() ? none : statuses.back();
  }

  std::vector<std::string> statuses;
  testing_support::RecordingFrontEnd *rec = &front;
  std::unique_ptr<testing_support::RecordingFrontEnd> caseFront;
};

TEST_F(PatchRunTest, NothingNewerThanTheStoredNumber) {
  publishList("# patches\n1 FLD p1.rar\n2 FLD p2.rar\n");
  writeFile("patcher.file", "2 ");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(lastStatus(), "Status: No new updates.\r\nInfo:-----\r\nProgress:-----");
  EXPECT_EQ(state->completed, 1);
  EXPECT_EQ(state->inProgress, 0);
  EXPECT_EQ(readFile("patcher.file"), "2 "); // not rewritten
  EXPECT_TRUE(gets().empty());
}

TEST_F(PatchRunTest, AppliesOnlyPatchesNewerThanTheStoredNumberAndRecordsTheLast) {
  settings.downloadConcurrency = 1; // today's order, one download after the other
  publish("p1.rar", rarPatch("one"));
  publish("p2.rar", rarPatch("two"));
  publish("p3.rar", rarPatch("three"));
  publishList("1 FLD p1.rar\n2 FLD p2.rar\n3 FLD sub/p3.rar // the last\n");
  writeFile("patcher.file", "1");
  publish("sub/p3.rar", rarPatch("three"));

  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(gets(), (std::vector<std::string>{"GET /downloads/p2.rar", "GET /downloads/sub/p3.rar"}));
  EXPECT_FALSE(platform::pathExists("data/one.txt"));
  EXPECT_EQ(readFile("data/two.txt"), "contents of two");
  EXPECT_EQ(readFile("data/three.txt"), "contents of three");
  EXPECT_EQ(readFile("readme-three.txt"), "readme three");
  EXPECT_FALSE(platform::pathExists("p2.rar"));
  EXPECT_FALSE(platform::pathExists("p3.rar"));
  EXPECT_EQ(readFile("patcher.file"), "3");
  EXPECT_EQ(state->completed, 1);
  EXPECT_EQ(state->inProgress, 0);
  EXPECT_EQ(server->connections(), 1); // one connection for the whole run
  EXPECT_THAT(front.guideEvents(), ElementsAre(1, 1, 3));
  const auto texts = front.statusTexts();
  EXPECT_THAT(texts, Contains("Status: Processing downloaded patches...\r\nInfo:-----\r\nProgress:-----"));
  EXPECT_THAT(texts, Contains("Status: Repack complete, now cleaning workspace...\r\nInfo:-----\r\nProgress:-----"));
  EXPECT_EQ(texts.back(), "Status: Patch process complete at number 3.\r\nInfo:-----\r\nProgress:-----");
}

TEST_F(PatchRunTest, DownloadShowsOneHundredStepsAndTheRest) {
  settings.downloadConcurrency = 1; // today's order, one download after the other
  // 250 bytes: chunks of 2 bytes, 100 reads, then one read of the last 50.
  publish("p1.bin", std::string(250, 'z'));
  publishList("1 FLD p1.bin\n");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  const auto texts = front.statusTexts();
  ASSERT_GE(texts.size(), 101u);
  EXPECT_EQ(texts[0], "Status: Downloading p1.bin...\r\nInfo: 0.00 KB of 0.24 KB downloaded \r\nProgress: 1%");
  EXPECT_EQ(texts[99], "Status: Downloading p1.bin...\r\nInfo: 0.20 KB of 0.24 KB downloaded \r\nProgress: 100%");
  EXPECT_EQ(texts[100], "Status: Downloaded p1.bin...\r\nInfo: 0.24 KB\r\nProgress:-----");
  const auto progress = front.progressEvents();
  EXPECT_EQ(progress[0], "colours");
  EXPECT_EQ(progress[1], "range 0 100");
  EXPECT_THAT(progress, Contains("pos 100"));
  // A file of another extension is not applied, and is cleaned up at the end.
  EXPECT_FALSE(platform::pathExists("p1.bin"));
  EXPECT_EQ(readFile("patcher.file"), "1");
}

TEST_F(PatchRunTest, CopyOfTheAnnouncedSizeIsNotDownloadedAgain) {
  publish("p1.bin", "0123456789");
  publish("p2.bin", "0123456789");
  publishList("1 FLD p1.bin\n2 FLD p2.bin\n");
  writeFile("p1.bin", "abcdefghij"); // same size: kept
  writeFile("p2.bin", "abc");        // other size: replaced
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  const auto requests = server->requests();
  EXPECT_THAT(requests, Contains("HEAD /downloads/p1.bin"));
  EXPECT_THAT(requests, Not(Contains("GET /downloads/p1.bin")));
  EXPECT_THAT(requests, Contains("HEAD /downloads/p2.bin"));
  EXPECT_THAT(requests, Contains("GET /downloads/p2.bin"));
  EXPECT_THAT(front.statusTexts(), Contains("Status: Already downloaded p1.bin...\r\nInfo: 0.01 KB\r\nProgress: 100%"));
  EXPECT_THAT(front.progressEvents(), Contains("range 0 1"));
}

TEST_F(PatchRunTest, PatchWithTheListsSizeAndChecksumIsApplied) {
  const std::string patch = rarPatch("one");
  publish("p1.rar", patch);
  // 40 MiB: reads of several pieces each, hashed on their own thread while
  // the next read fills the other buffer.
  std::string big(40u << 20, '\0');
  std::uint32_t x = 7;
  for (char &c : big)
    c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  publish("big.bin", big);
  publishList("1 FLD p1.rar size=" + std::to_string(patch.size()) + " sha256=" + sha256Of(patch) +
              " future=x\n2 FLD big.bin sha256=" + sha256Of(big) + "\n");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(readFile("data/one.txt"), "contents of one");
  EXPECT_EQ(readFile("patcher.file"), "2");
}

// The bit-flipped stored RAR member that the archive reader takes as good is
// caught by the list's checksum: nothing applied, nothing recorded, no copy kept.
TEST_F(PatchRunTest, PatchThatDoesNotMatchItsChecksumIsNeverApplied) {
  const std::string good = readFile(testing_support::fixturePath("rar/rar4-store-folders.rar"));
  std::string flipped = good;
  const size_t at = flipped.find("test text file");
  ASSERT_NE(at, std::string::npos);
  flipped[at + 5] ^= 1; // "test uext file"
  publish("p1.rar", flipped);
  publishList("1 FLD p1.rar sha256=" + sha256Of(good) + "\n");
  writeFile("patcher.file", "0");
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::ChecksumMismatch);
  EXPECT_EQ(failure.message, "Failed to download file.");
  EXPECT_EQ(failure.systemError, EILSEQ);
  EXPECT_EQ(readFile("patcher/error.log"), "Failed to download p1.rar: checksum mismatch: the list says sha256 " +
                                               sha256Of(good) + ", the download has " + sha256Of(flipped) + "\r\n");
  EXPECT_EQ(lastStatus(),
            "Status: Failed to download p1.rar...\r\nInfo: 0.79 KB of 0.79 KB downloaded \r\nProgress: -");
  EXPECT_FALSE(platform::pathExists("p1.rar"));
  EXPECT_FALSE(platform::pathExists("test.txt"));
  EXPECT_FALSE(platform::pathExists("testdir"));
  EXPECT_EQ(readFile("patcher.file"), "0");
}

TEST_F(PatchRunTest, AnswerOfAnotherSizeThanTheListsFails) {
  publish("p1.bin", "0123456789");
  publishList("1 FLD p1.bin size=11\n");
  EXPECT_EQ(run(), PatchRunEnd::Failed);
  EXPECT_EQ(lastStatus(), "Status: Failed to get p1.bin\r\nInfo:-----\r\nProgress:-----");
  EXPECT_EQ(readFile("patcher/error.log"), "Failed to get p1.bin: announced as 10 bytes, the list says 11\r\n");
  EXPECT_FALSE(platform::pathExists("p1.bin"));
  EXPECT_FALSE(platform::pathExists("patcher.file"));
}

// With a checksum the local copy is judged by its bytes, not by its size, and
// the server is not asked at all when it matches.
TEST_F(PatchRunTest, CopyWithTheListsChecksumIsNotDownloadedAgain) {
  publish("p1.bin", "0123456789");
  publish("p2.bin", "0123456789");
  publishList("1 FLD p1.bin sha256=" + sha256Of("0123456789") + "\n2 FLD p2.bin sha256=" + sha256Of("0123456789") +
              "\n");
  writeFile("p1.bin", "0123456789"); // the right bytes: kept
  writeFile("p2.bin", "abcdefghij"); // the right size, other bytes: fetched again
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"GET /downloads/patchlist1.txt", "GET /downloads/p2.bin"}));
  EXPECT_THAT(front.statusTexts(), Contains("Status: Already downloaded p1.bin...\r\nInfo: 0.01 KB\r\nProgress: 100%"));
  EXPECT_THAT(front.statusTexts(), Contains("Status: Downloaded p2.bin...\r\nInfo: 0.01 KB\r\nProgress:-----"));
}

TEST_F(PatchRunTest, InstructionsOnlyDownloadNothingAndRecordTheNumber) {
  writeFile("old/data/x.txt", "x");
  writeFile("stale.txt", "s");
  publishList("4 FLD old\\data\\*\n5 FLD stale.txt*\n6 GRF skip.txt*\n");
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_FALSE(platform::pathExists("old/data"));
  EXPECT_TRUE(platform::isFolder("old"));
  EXPECT_FALSE(platform::pathExists("stale.txt"));
  EXPECT_TRUE(gets().empty());
  EXPECT_EQ(readFile("patcher.file"), "6");
}

// Ends of the run on a failure: nothing applied, patcher.file unchanged.
// The failure after the last try (retries have tests of their own).
TEST_F(PatchRunTest, FailuresEndTheRunAndKeepTheStoredNumber) {
  config.httpRetries = 0;
  settings.downloadConcurrency = 1; // p1.rar is done before p2.rar fails
  struct Case {
    const char *name;
    std::string faultPath;
    HttpFault fault;
    size_t faultBytes;
    bool localCopy; // p2.rar already in the game folder (with another size)
    std::string status;
    bool box;
    std::string log; // the error log's line: what failed and why
  } cases[] = {
      {"list 404", kList, HttpFault::NotFound, 0, false, listFailed("HTTP status 404"), true,
       "Failed to get /downloads/patchlist1.txt: HTTP status 404\r\n"},
      {"list without length", kList, HttpFault::NoContentLength, 0, false, listFailed("no Content-Length"), true,
       "Failed to get /downloads/patchlist1.txt: no Content-Length\r\n"},
      {"list cut short", kList, HttpFault::ShortBody, 10, false, listFailed("body shorter than announced"), true,
       "Failed to get /downloads/patchlist1.txt: body shorter than announced\r\n"},
      // A length above the cap is refused before anything is read or held.
      {"list of 4 GiB announced", kList, HttpFault::WrongLength, 4294967295u, false,
       listFailed("announced as 4294967295 bytes, more than the 64 MiB a patch list may have"), true,
       "Failed to get /downloads/patchlist1.txt: announced as 4294967295 bytes, more than the 64 MiB a patch list "
       "may have\r\n"},
      // Under the cap, a false length is held to what arrives.
      {"list of 60 MiB announced", kList, HttpFault::WrongLength, 60u << 20, false,
       listFailed("body shorter than announced"), true,
       "Failed to get /downloads/patchlist1.txt: body shorter than announced\r\n"},
      {"patch 404", "/downloads/p2.rar", HttpFault::NotFound, 0, false,
       "Status: Failed to get p2.rar\r\nInfo:-----\r\nProgress:-----", false,
       "Failed to get p2.rar: HTTP status 404\r\n"},
      {"patch without length", "/downloads/p2.rar", HttpFault::NoContentLength, 0, false,
       "Status: Failed to get p2.rar\r\nInfo:-----\r\nProgress:-----", false,
       "Failed to get p2.rar: no Content-Length\r\n"},
      {"HEAD without length", "/downloads/p2.rar", HttpFault::NoContentLength, 0, true,
       "Status: Failed to get p2.rar\r\nInfo:-----\r\nProgress:-----", false,
       "Failed to get p2.rar: no Content-Length\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    freshFrontEnd();
    state.reset(new PatchRunState);
    server->clearFaults();
    publish("p1.rar", rarPatch("one"));
    publish("p2.rar", rarPatch("two"));
    publishList("1 FLD p1.rar\n2 FLD p2.rar\n");
    writeFile("patcher.file", "0");
    platform::deleteFile("p2.rar");
    platform::deleteFile("patcher/error.log");
    if (c.localCopy) writeFile("p2.rar", "old");
    server->setFault(c.faultPath, c.fault, c.faultBytes);

    EXPECT_EQ(run(), PatchRunEnd::Failed);
    EXPECT_EQ(lastStatus(), c.status);
    const auto boxes = rec->messageBoxes();
    if (c.box) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, std::string("Failed to get ") + kList);
      EXPECT_EQ(boxes[0].caption, "Error");
      EXPECT_EQ(boxes[0].icon, MessageIcon::None);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(state->completed, 0);
    EXPECT_EQ(state->inProgress, 0);
    EXPECT_EQ(readFile("patcher.file"), "0");
    EXPECT_EQ(readFile("patcher/error.log"), c.log);
    EXPECT_FALSE(platform::pathExists("data")); // nothing applied
    if (!c.box) {
      EXPECT_TRUE(platform::pathExists("p1.rar")); // kept for the next start
    }
  }
}

// Every way the fetch and run side fails comes back from the steps as a
// value, with its reason and its message, and nothing is recorded. The steps
// show only the quiet failures' boxes; the run's end shows a fatal one's and
// ends the process with it, and returns Failed for a quiet one.
TEST_F(PatchRunTest, EachFailureComesBackAsAValueAndNothingIsRecorded) {
  const std::string here = platform::currentFolder();
  enum Setup {
    ListMissing,
    PatchMissing,
    ParseFault,
    MalformedKeys,
    ReservedName,
    WrongBytes,
    CutShort,
    FolderInTheWay,
    LockIsAFolder
  };
  struct Case {
    const char *name;
    Setup setup;
    FailureReason reason;
    std::string message;
    size_t boxes; // shown by the steps themselves
  } const cases[] = {
      {"no list", ListMissing, FailureReason::ListNotReceived, "Failed to get /downloads/patchlist1.txt", 1},
      {"no patch", PatchMissing, FailureReason::PatchNotReceived, "Failed to get p1.bin", 0},
      {"parse fault", ParseFault, FailureReason::BadList,
       "Patch list parse error (expected non-zero patch number), around \"0 FLD p1.bin\"", 0},
      {"malformed keys", MalformedKeys, FailureReason::BadSettings,
       "The patch list public key is malformed: 'ed25519:1234' is not a patch list public key (ed25519: and 64 hex "
       "digits)",
       0},
      {"reserved name", ReservedName, FailureReason::UnsafeName,
       "Security alert: trying to save a patch file over a file the patcher keeps \"patcher.file\" (the record of the "
       "last patch applied)",
       0},
      {"wrong bytes", WrongBytes, FailureReason::ChecksumMismatch, "Failed to download file.", 0},
      {"cut short", CutShort, FailureReason::DownloadFailed, "Failed to download file.", 0},
      {"folder in the way", FolderInTheWay, FailureReason::DiskWrite,
       "Failed to save patch file: p1.bin (CreateFile, GetLastError: 21)\nIs a directory: " + here + "/p1.bin", 0},
      {"lock file is a folder", LockIsAFolder, FailureReason::RunLocked,
       "Cannot lock " + here +
           "/patcher/run.lock: it is a folder. Remove it, so that patch runs can lock the folder "
           "again.",
       1},
  };
  const auto prepare = [&](const Case &c) {
    freshFrontEnd();
    server->clearFaults();
    fillPatcherSettings(settings, Variant::Pelora);
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
    config.httpRetries = 0;
    std::filesystem::remove_all("p1.bin");
    std::filesystem::remove_all("patcher/run.lock");
    std::filesystem::remove_all("patcher/resume");
    platform::deleteFile("patcher/error.log");
    platform::deleteFile(folder() + "/srv/downloads/p1.bin");
    writeFile("patcher.file", "0");
    publish("p1.bin", "one");
    publishList("1 FLD p1.bin\n");
    switch (c.setup) {
    case ListMissing:
      server->setFault(kList, HttpFault::NotFound);
      break;
    case PatchMissing:
      platform::deleteFile(folder() + "/srv/downloads/p1.bin");
      break;
    case ParseFault:
      publishList("0 FLD p1.bin\n");
      break;
    case MalformedKeys:
      setListPublicKeys(settings, "ed25519:1234");
      break;
    case ReservedName:
      publishList("1 FLD a/patcher.file\n");
      break;
    case WrongBytes:
      publishList("1 FLD p1.bin sha256=" + sha256Of("two") + "\n");
      break;
    case CutShort:
      server->setFault("/downloads/p1.bin", HttpFault::ShortBody, 1);
      break;
    case FolderInTheWay:
      platform::createFolder("p1.bin");
      break;
    case LockIsAFolder:
      platform::createFolder("patcher/run.lock");
      break;
    }
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c);
    const PatchRunResult result = runSteps();
    EXPECT_EQ(result.end, PatchRunEnd::Failed);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->reason, c.reason);
    EXPECT_EQ(result.failure->message, c.message);
    EXPECT_EQ(rec->messageBoxes().size(), c.boxes);
    EXPECT_EQ(readFile("patcher.file"), "0");
    EXPECT_EQ(state->completed, 0);
    EXPECT_EQ(state->inProgress, 0);

    // The whole run: a fatal failure's box is its message, once; a quiet one
    // is the run's Failed end.
    prepare(c);
    if (isFatal(c.reason)) {
      EXPECT_EQ(runFatal(), c.message);
      EXPECT_EQ(rec->messageBoxes().size(), 1u);
    } else {
      EXPECT_EQ(run(), PatchRunEnd::Failed);
      EXPECT_EQ(rec->messageBoxes().size(), c.boxes);
    }
    EXPECT_EQ(readFile("patcher.file"), "0");
  }
}

TEST_F(PatchRunTest, ServerDownShowsTheListBox) {
  config.httpRetries = 0;
  const int port = server->port();
  server.reset();
  settings.serverPort = port;
  EXPECT_EQ(run(), PatchRunEnd::Failed);
  EXPECT_EQ(lastStatus(), listFailed("connection refused"));
  EXPECT_EQ(readFile("patcher/error.log"), "Failed to get /downloads/patchlist1.txt: connection refused\r\n");
  server.reset(new HttpTestServer(folder() + "/srv"));
}

// Transient failures are tried again after growing pauses (20, 40, 80 ms
// here), each retry in the error log and the status text; permanent ones are not.
TEST_F(PatchRunTest, TransientFailuresAreRetried) {
  struct Case {
    const char *name;
    std::string path;
    HttpFault fault;
    size_t bytes;
    int times;
    PatchRunEnd end;
    size_t requests; // for PATH
    std::string log;
    std::string retryStatus; // one of the status texts ("" for none)
  } cases[] = {
      {"list 503 once", kList, HttpFault::Status, 503, 1, PatchRunEnd::Completed, 2,
       "Failed to get /downloads/patchlist1.txt: HTTP status 503; retrying in 0.02 s (retry 1 of 3)\r\n",
       "Status: Retrying patch list in 0.02 s (retry 1 of 3)...\r\nInfo: HTTP status 503\r\nProgress:-----"},
      {"list cut short once", kList, HttpFault::ShortBody, 5, 1, PatchRunEnd::Completed, 2,
       "Failed to get /downloads/patchlist1.txt: body shorter than announced; retrying in 0.02 s (retry 1 of 3)\r\n",
       ""},
      {"patch 429 then 500", "/downloads/p1.rar", HttpFault::Status, 429, 1, PatchRunEnd::Completed, 3,
       "Failed to get p1.rar: HTTP status 429; retrying in 0.02 s (retry 1 of 3)\r\n"
       "Failed to get p1.rar: HTTP status 500; retrying in 0.04 s (retry 2 of 3)\r\n",
       "Status: Retrying p1.rar in 0.04 s (retry 2 of 3)...\r\nInfo: HTTP status 500\r\nProgress:-----"},
      {"patch 503 every time", "/downloads/p1.rar", HttpFault::Status, 503, -1, PatchRunEnd::Failed, 4,
       "Failed to get p1.rar: HTTP status 503; retrying in 0.02 s (retry 1 of 3)\r\n"
       "Failed to get p1.rar: HTTP status 503; retrying in 0.04 s (retry 2 of 3)\r\n"
       "Failed to get p1.rar: HTTP status 503; retrying in 0.08 s (retry 3 of 3)\r\n"
       "Failed to get p1.rar: HTTP status 503\r\n",
       "Status: Retrying p1.rar in 0.08 s (retry 3 of 3)...\r\nInfo: HTTP status 503\r\nProgress:-----"},
      {"patch 404", "/downloads/p1.rar", HttpFault::NotFound, 0, -1, PatchRunEnd::Failed, 1,
       "Failed to get p1.rar: HTTP status 404\r\n", ""},
      {"patch 403", "/downloads/p1.rar", HttpFault::Status, 403, -1, PatchRunEnd::Failed, 1,
       "Failed to get p1.rar: HTTP status 403\r\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    freshFrontEnd();
    state.reset(new PatchRunState);
    server->clearFaults();
    platform::deleteFile("patcher/error.log");
    platform::deleteFile("patcher.file");
    platform::deleteFile("readme-one.txt");
    publish("p1.rar", rarPatch("one"));
    publishList("1 FLD p1.rar\n");
    const size_t before = server->requests().size();
    server->setFault(c.path, c.fault, c.bytes, c.times);
    if (std::string(c.name) == "patch 429 then 500") server->addFault(c.path, HttpFault::Status, 500, 1);
    EXPECT_EQ(runPatchRun(*state, config), c.end);
    const auto all = server->requests();
    EXPECT_EQ(std::count(all.begin() + static_cast<long>(before), all.end(), "GET " + c.path),
              static_cast<long>(c.requests));
    EXPECT_EQ(readFile("patcher/error.log"), c.log);
    if (!c.retryStatus.empty()) {
      EXPECT_THAT(rec->statusTexts(), Contains(c.retryStatus));
    }
    EXPECT_EQ(platform::pathExists("readme-one.txt"), c.end == PatchRunEnd::Completed);
  }
}

// A stop during a pause ends the run at once as stopped.
TEST_F(PatchRunTest, StopDuringARetryPause) {
  config.httpRetryPauseMs = 60000;
  publishList("1 FLD p1.rar\n");
  server->setFault(kList, HttpFault::Status, 503);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    requestPatchRunStop(*state);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runPatchRun(*state, config), PatchRunEnd::Stopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// With mirrors, each request goes to the server that answered last, and on
// to the next when that one fails; a patch the mirror lacks is asked of the
// next one.
TEST_F(PatchRunTest, MirrorsStandInForAServerThatDoesNotAnswer) {
  settings.downloadConcurrency = 1; // today's order, one download after the other
  config.httpRetries = 0;
  const int downPort = [this] {
    testing_support::HttpTestServer gone(folder() + "/srv");
    return gone.port();
  }();
  platform::createFolder(folder() + "/mirror");
  platform::createFolder(folder() + "/mirror/downloads");
  testing_support::HttpTestServer mirror(folder() + "/mirror");
  const std::string down = "http://127.0.0.1:" + std::to_string(downPort);
  ASSERT_TRUE(setUpdateServers(settings, down + " " + mirror.url() + " " + server->url()));
  // The mirror has the list and the first patch; the second only the last server.
  const std::string list = "1 FLD p1.rar\n2 FLD p2.rar\n";
  writeFile(folder() + "/mirror/downloads/patchlist1.txt", list);
  writeFile(folder() + "/mirror/downloads/p1.rar", rarPatch("one"));
  publish("p2.rar", rarPatch("two"));
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(readFile("readme-one.txt"), "readme one");
  EXPECT_EQ(readFile("readme-two.txt"), "readme two");
  EXPECT_EQ(mirror.requests(), (std::vector<std::string>{"GET /downloads/patchlist1.txt", "GET /downloads/p1.rar",
                                                         "GET /downloads/p2.rar"}));
  EXPECT_EQ(server->requests(), std::vector<std::string>{"GET /downloads/p2.rar"});
  EXPECT_EQ(readFile("patcher/error.log"), "Failed to get /downloads/patchlist1.txt from " + down +
                                               ": connection refused; trying " + mirror.url() +
                                               "\r\nFailed to get p2.rar from " + mirror.url() +
                                               ": HTTP status 404; trying " + server->url() + "\r\n");
}

// The partial download of a list line as a run that gave it up keeps it,
// as the test sees it.
std::string partPath(const std::string &listPath, const std::string &sha256 = "") {
  PatchEntry entry{"", PatchKind::Fld};
  entry.listPath = listPath;
  entry.sha256 = sha256;
  std::string path = keptPartialFilePath(entry);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Fatal ends after the last try: the message, patcher.file unchanged, the
// bytes received kept in the partial download for the next run.
TEST_F(PatchRunTest, BrokenDownloadsAreFatal) {
  struct Case {
    const char *name;
    HttpFault fault;
    size_t bytes;
    std::string status;
    std::string reason; // in the error log, before the fatal message
    long kept;          // bytes in the partial (-1: a few)
  } cases[] = {
      // Cut in the middle: a read of the hundred fails.
      {"short body", HttpFault::ShortBody, 100,
       "Status: Failed to download p1.bin...\r\nInfo: 0.10 KB of 0.24 KB downloaded \r\nProgress:-----",
       "body shorter than announced", 100},
      // Cut in the last part: the final read comes short of the length.
      {"short last part", HttpFault::ShortBody, 240,
       "Status: Failed to download p1.bin...\r\nInfo: 0.23 KB of 0.24 KB downloaded \r\nProgress: -",
       "body shorter than announced", 240},
      {"stall", HttpFault::Stall, 100,
       "Status: Failed to download p1.bin...\r\nInfo: 0.10 KB of 0.24 KB downloaded \r\nProgress:-----", "stalled",
       100},
      // A byte every 200 ms never stalls, but stays under the speed floor.
      {"drip", HttpFault::Drip, 200,
       "Status: Failed to download p1.bin...\r\nInfo: 0.00 KB of 0.24 KB downloaded \r\nProgress:-----", "too slow",
       -1},
  };
  config.httpRetries = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    freshFrontEnd();
    state.reset(new PatchRunState);
    std::filesystem::remove_all("patcher/resume");
    publish("p1.bin", std::string(250, 'q'));
    publishList("1 FLD p1.bin\n");
    writeFile("patcher.file", "0");
    server->clearFaults();
    server->setFault("/downloads/p1.bin", c.fault, c.bytes);
    platform::deleteFile("patcher/error.log");
    // Only the drip meets the speed floor; for the others it stays far off so
    // that the stall rule (500 ms) is what ends a stalled download on a loaded machine.
    config.httpSpeedFloorMs = c.fault == HttpFault::Drip ? 500 : 60000;
    const Failure failure = runFailure();
    EXPECT_EQ(failure.reason, FailureReason::DownloadFailed);
    EXPECT_EQ(failure.message, "Failed to download file.");
    EXPECT_EQ(failure.systemError, EIO);
    EXPECT_EQ(lastStatus(), c.status);
    EXPECT_EQ(readFile("patcher/error.log"), "Failed to download p1.bin: " + c.reason + "\r\n");
    EXPECT_EQ(rec->progressEvents().back(), "pos 0");
    EXPECT_EQ(readFile("patcher.file"), "0");
    EXPECT_FALSE(platform::pathExists("p1.bin"));
    const std::string kept = readFile(partPath("p1.bin"));
    if (c.kept >= 0)
      EXPECT_EQ(kept, std::string(static_cast<size_t>(c.kept), 'q'));
    else
      EXPECT_LT(kept.size(), 10u);
    EXPECT_EQ(state->inProgress, 0);
  }
}

// A download that began stays a failed download when the tries after it
// find no answer: fatal, the bytes received kept, the status the download's.
TEST_F(PatchRunTest, DownloadCutThenNoAnswerIsAFailedDownload) {
  publish("p1.bin", std::string(250, 'q'));
  publishList("1 FLD p1.bin\n");
  writeFile("patcher.file", "0");
  server->setFault("/downloads/p1.bin", HttpFault::ShortBody, 100, 1);
  server->addFault("/downloads/p1.bin", HttpFault::Status, 503);
  config.httpRetries = 1;
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::DownloadFailed);
  EXPECT_EQ(failure.message, "Failed to download file.");
  EXPECT_EQ(readFile("patcher/error.log"),
            "Failed to download p1.bin: body shorter than announced; retrying in 0.02 s (retry 1 of 1)\r\n"
            "Failed to download p1.bin: HTTP status 503\r\n");
  EXPECT_EQ(lastStatus(),
            "Status: Failed to download p1.bin...\r\nInfo: 0.10 KB of 0.24 KB downloaded \r\nProgress:-----");
  EXPECT_EQ(readFile(partPath("p1.bin")), std::string(100, 'q'));
  EXPECT_EQ(readFile("patcher.file"), "0");
}

// An interrupted download goes on where it stopped: in the same run after a
// pause, or in the next run; the server sends only the rest (its log of
// answers shows the bytes sent). A server that answers 200 to the Range
// request, a partial of other bytes (caught by the checksum) and a partial
// of the same path with another checksum all start over.
TEST_F(PatchRunTest, InterruptedDownloadsAreResumed) {
  // 4000 bytes of another extension: downloaded, checked, not applied.
  std::string patch(4000, '\0');
  std::uint32_t x = 11;
  for (char &b : patch)
    b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const size_t half = patch.size() / 2;
  const std::string sum = sha256Of(patch);
  const std::string get = "GET /downloads/p1.bin ";
  const std::string whole = get + "200 4000 -";
  const std::string cut = get + "200 " + std::to_string(half) + " -";
  const std::string rest = get + "206 " + std::to_string(patch.size() - half) + " bytes=" + std::to_string(half) + "-";
  struct Case {
    const char *name;
    std::string partSum;   // the checksum the partial was made for
    std::string partBytes; // what it holds ("" for none)
    bool ranges;           // the server answers Range requests
    int retries;
    std::vector<std::string> answers;
  } cases[] = {
      {"cut, then resumed in the same run", sum, "", true, 1, {cut, rest}},
      {"partial from an earlier run", sum, patch.substr(0, half), true, 0, {rest}},
      {"server without ranges", sum, patch.substr(0, half), false, 0, {get + "200 4000 bytes=2000-"}},
      {"partial of other bytes", sum, std::string(half, 'x'), true, 0, {rest, whole}},
      {"partial for another checksum", sha256Of("old"), patch.substr(0, half), true, 0, {whole}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server.reset(new HttpTestServer(folder() + "/srv"));
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
    server->setRangeSupport(c.ranges);
    std::filesystem::remove_all("patcher/resume");
    platform::deleteFile("patcher.file");
    if (!c.partBytes.empty()) writeFile(partPath("p1.bin", c.partSum), c.partBytes);
    publish("p1.bin", patch);
    publishList("1 FLD p1.bin sha256=" + sum + "\n");
    if (c.answers.front() == cut) server->setFault("/downloads/p1.bin", HttpFault::ShortBody, half, 1);
    config.httpRetries = c.retries;
    EXPECT_EQ(run(), PatchRunEnd::Completed);
    std::vector<std::string> answers;
    for (const std::string &a : server->answers(c.answers.size() + 1))
      if (a.rfind(get, 0) == 0) answers.push_back(a);
    EXPECT_EQ(answers, c.answers);
    if (std::string(c.name) == "partial of other bytes") {
      EXPECT_THAT(readFile("patcher/error.log"),
                  HasSubstr(", the download has " + sha256Of(std::string(half, 'x') + patch.substr(half)) +
                            "; starting over\r\n"));
    }
    // Completed: the checksum matched; the file itself goes at the end.
    EXPECT_EQ(readFile("patcher.file"), "1");
    // A completed run keeps no partial, of this patch or any other.
    EXPECT_FALSE(platform::pathExists("patcher/resume"));
  }
}

// The message keeps its text and says in words what failed, with the full
// path; the run's end shows it in the box and the error log and ends with
// the failed call's system error code.
TEST_F(PatchRunTest, PatchFileThatCannotBeSavedIsFatal) {
  publish("p1.bin", "one");
  publishList("1 FLD p1.bin\n");
  platform::createFolder("p1.bin"); // in the way of the download
  const std::string expected =
      "Failed to save patch file: p1.bin (CreateFile, GetLastError: 21)\nIs a directory: " + platform::currentFolder() +
      "/p1.bin";
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::DiskWrite);
  EXPECT_EQ(failure.message, expected);
  EXPECT_EQ(failure.systemError, EISDIR);
  EXPECT_FALSE(platform::pathExists("patcher/error.log")); // the steps leave the report to the run's end
  try {
    run();
    ADD_FAILURE() << "no fatal end";
  } catch (const FatalEnd &end) {
    EXPECT_EQ(end.message, expected);
    EXPECT_EQ(end.exitCode, 21); // the system error code of the failed create
  }
  EXPECT_EQ(readFile("patcher/error.log"), "Failed to save patch file: p1.bin (CreateFile, GetLastError: 21)\r\n"
                                           "Is a directory: " +
                                               platform::currentFolder() + "/p1.bin\r\n");
  EXPECT_FALSE(platform::pathExists("patcher.file"));
}

// A partial is only continued over bytes that reached the disk, or that the
// checksum checks: one put aside by a run that gave it up (flushed first) is
// continued; one left as it was written (a killed run, or a power cut that
// may have lost its last bytes) only when the list has a checksum.
TEST_F(PatchRunTest, PartialsAreContinuedOnlyOverBytesOnDiskOrChecked) {
  const std::string patch(4000, 'p');
  const size_t half = patch.size() / 2;
  const std::string get = "GET /downloads/p1.bin ";
  const std::string whole = get + "200 4000 -";
  const std::string rest = get + "206 " + std::to_string(patch.size() - half) + " bytes=" + std::to_string(half) + "-";
  struct Case {
    const char *name;
    bool flushed;  // put aside by the run that gave it up
    bool checksum; // the list line has sha256=
    std::string answer;
  } cases[] = {
      {"put aside, no checksum", true, false, rest},
      {"put aside, checksum", true, true, rest},
      {"left unflushed, no checksum", false, false, whole},
      {"left unflushed, checksum", false, true, rest},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server.reset(new HttpTestServer(folder() + "/srv"));
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
    std::filesystem::remove_all("patcher/resume");
    platform::deleteFile("patcher.file");
    PatchEntry entry{"", PatchKind::Fld};
    entry.listPath = "p1.bin";
    entry.sha256 = c.checksum ? sha256Of(patch) : "";
    std::string path = c.flushed ? keptPartialFilePath(entry) : resumeFilePath(entry);
    std::replace(path.begin(), path.end(), '\\', '/');
    writeFile(path, patch.substr(0, half));
    publish("p1.bin", patch);
    publishList("1 FLD p1.bin" + (c.checksum ? " sha256=" + sha256Of(patch) : std::string()) + "\n");
    EXPECT_EQ(run(), PatchRunEnd::Completed);
    std::vector<std::string> answers;
    for (const std::string &a : server->answers(2))
      if (a.rfind(get, 0) == 0) answers.push_back(a);
    EXPECT_EQ(answers, std::vector<std::string>{c.answer});
    EXPECT_EQ(readFile("patcher.file"), "1");
  }
}

// A full disk during a download: fatal with the system's reason, nothing
// recorded, the bytes that fitted kept; once there is room the next run asks
// for the rest only.
TEST_F(PatchRunTest, FullDiskDuringADownloadIsResumedOnceThereIsRoom) {
  std::string patch(300000, '\0');
  std::uint32_t x = 5;
  for (char &c : patch)
    c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  publish("p1.bin", patch);
  publishList("1 FLD p1.bin sha256=" + sha256Of(patch) + "\n");
  if (::mount("tmpfs", ".", "tmpfs", 0, "size=128k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    ~Unmount() {
      if (::chdir("..") == 0) ::umount2("game", MNT_DETACH);
    }
  } unmount;
  ASSERT_EQ(::chdir("../game"), 0); // into the mounted folder
  platform::createFolder("patcher");
  // A full disk ends the run at once: the partial stays as it was written,
  // unflushed, and is continued because the checksum checks every byte.
  PatchEntry entry{"", PatchKind::Fld};
  entry.listPath = "p1.bin";
  entry.sha256 = sha256Of(patch);
  std::string part = resumeFilePath(entry);
  std::replace(part.begin(), part.end(), '\\', '/');
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::DiskWrite);
  EXPECT_EQ(failure.message,
            "Failed to download file.\nNo space left on device: " + platform::currentFolder() + "/" + part);
  EXPECT_EQ(failure.systemError, ENOSPC);
  EXPECT_FALSE(platform::pathExists("patcher.file"));
  const std::string kept = readFile(part);
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), patch.size());
  EXPECT_EQ(kept, patch.substr(0, kept.size()));

  ASSERT_EQ(::mount("tmpfs", ".", "tmpfs", MS_REMOUNT, "size=2m"), 0);
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(readFile("patcher.file"), "1");
  EXPECT_EQ(server->answers(4).back(), "GET /downloads/p1.bin 206 " + std::to_string(patch.size() - kept.size()) +
                                           " bytes=" + std::to_string(kept.size()) + "-");
}

// A game folder on a read-only file system (the log cannot be written there).
TEST_F(PatchRunTest, ReadOnlyGameFolderSaysSo) {
  publish("p1.bin", "one");
  publishList("1 FLD p1.bin\n");
  if (::mount("tmpfs", ".", "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    ~Unmount() {
      if (::chdir("..") == 0) ::umount2("game", MNT_DETACH);
    }
  } unmount;
  ASSERT_EQ(::chdir("../game"), 0); // into the mounted folder
  platform::createFolder("patcher");
  ASSERT_EQ(::mount("tmpfs", ".", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  // Without a lock file no run may start: one that cannot be made is no
  // reason to go on unlocked.
  const Failure locked = runFailure();
  EXPECT_EQ(locked.reason, FailureReason::RunLocked);
  EXPECT_FALSE(isFatal(locked.reason));
  ASSERT_EQ(front.messageBoxes().size(), 1u);
  EXPECT_EQ(front.messageBoxes()[0].text,
            "Cannot lock " + platform::currentFolder() + "/patcher/run.lock: Read-only file system.");
  EXPECT_EQ(locked.message, front.messageBoxes()[0].text);
  EXPECT_FALSE(platform::pathExists("patcher/resume"));

  // An existing lock file is locked through a descriptor for reading.
  ASSERT_EQ(::mount("tmpfs", ".", "tmpfs", MS_REMOUNT, "size=64k"), 0);
  writeFile("patcher/run.lock", "");
  ASSERT_EQ(::mount("tmpfs", ".", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  // The download's first write is its partial in the workspace.
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::DiskWrite);
  EXPECT_EQ(failure.message, "Failed to save patch file: p1.bin (CreateFile, GetLastError: 30)\n"
                             "Read-only file system: " +
                                 platform::currentFolder() + "/patcher/resume");
  EXPECT_FALSE(platform::pathExists("patcher.file"));
}

TEST_F(PatchRunTest, NumberThatCannotBeRecordedIsFatal) {
  publishList("1 FLD gone.txt*\n");
  platform::createFolder("patcher.file");
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::DiskWrite);
  EXPECT_EQ(failure.message, "Failed to write last index to patcher.file\nIs a directory: " +
                                 platform::currentFolder() + "/patcher.file");
  EXPECT_TRUE(platform::isFolder("patcher.file"));
  EXPECT_FALSE(platform::pathExists("patcher.file.tmp"));
}

// The list is parsed whole before a line of it is used: a fault ends the
// run before the patches of the lines above it are downloaded.
TEST_F(PatchRunTest, ParseFaultIsFatalBeforeAnyDownload) {
  publish("p6.bin", "six");
  publishList("6 FLD p6.bin\n4 FLD p4.bin\n");
  writeFile("patcher.file", "5");
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::BadList);
  EXPECT_EQ(failure.message,
            "Patch list parse error (expected ascending patch number after 6), around \"4 FLD p4.bin\"");
  EXPECT_FALSE(platform::pathExists("p6.bin"));
  EXPECT_TRUE(gets().empty());
  EXPECT_EQ(readFile("patcher.file"), "5");
}

TEST_F(PatchRunTest, LocalNameOutsideTheGameFolderIsRefused) {
  publishList("1 FLD a/..\\..\\evil.bin\n");
  const Failure failure = runFailure();
  EXPECT_EQ(failure.reason, FailureReason::UnsafeName);
  EXPECT_EQ(failure.message,
            "Security alert: trying to save a patch file outside the patcher directory \"..\\..\\evil.bin\"");
  EXPECT_TRUE(gets().empty());
  EXPECT_FALSE(std::filesystem::exists("../evil.bin"));
}

TEST_F(PatchRunTest, DebugCopyOfTheList) {
  publishList("# nothing yet\n");
  settings.savePatchList = 1;
  EXPECT_EQ(run(), PatchRunEnd::Completed);
  EXPECT_EQ(readFile("tmp.nc"), "# nothing yet\n");
}

TEST_F(PatchRunTest, StopEndsAStalledDownloadPromptlyOnItsThread) {
  publish("p1.bin", std::string(5000, 'q'));
  publishList("1 FLD p1.bin\n");
  server->setFault("/downloads/p1.bin", HttpFault::Stall, 100);
  config.httpStallTimeoutMs = 60000;
  startPatchRunThread(*state, config);
  while (front.guideEvents().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state->inProgress, 1);
  const auto start = std::chrono::steady_clock::now();
  finishPatchRun(*state);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(state->inProgress, 0);
  EXPECT_EQ(state->completed, 0);
  EXPECT_FALSE(state->http);
  EXPECT_FALSE(platform::pathExists("patcher.file"));
}

} // namespace
