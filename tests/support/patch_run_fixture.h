#pragma once
// A whole patch run against a loopback update server: the test's folder holds
// "srv" (the server's root, patches below "srv/downloads") and "game" (the
// working folder while the test runs, with its "patcher" workspace).
#include "app/patcher_settings.h"
#include "patch/patch_run.h"
#include "platform/file_ops.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class PatchRunFixture : public TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    platform::createFolder("game");
    platform::createFolder("game/patcher");
    platform::createFolder("srv");
    platform::createFolder("srv/downloads");
    server.reset(new HttpTestServer(folder() + "/srv"));
    fillPatcherSettings(settings, Variant::Pelora);
    ASSERT_TRUE(setUpdateServer(settings, server->url()));
    config.settings = &settings;
    config.httpStallTimeoutMs = 500;
    config.httpRetryPauseMs = 20;
    std::filesystem::current_path("game");
  }
  void TearDown() override {
    state.reset();
    server.reset();
    std::filesystem::current_path(folder());
    TempFolderTest::TearDown();
  }

  // Puts a file below the server's "downloads" folder.
  void publish(const std::string &name, const std::string &content) {
    writeFile(folder() + "/srv/downloads/" + name, content);
  }
  void publishList(const std::string &text) { publish("patchlist1.txt", text); }

  // A fresh run state and one run.
  PatchRunEnd run() {
    state.reset(new PatchRunState);
    return runPatchRun(*state, config);
  }
  // The steps of one run with a fresh state: how they ended, and why.
  PatchRunResult runSteps() {
    state.reset(new PatchRunState);
    return runPatchSteps(*state, config);
  }
  // The failure the steps of one run must end with, as they return it.
  Failure runFailure() {
    const PatchRunResult result = runSteps();
    EXPECT_EQ(result.end, PatchRunEnd::Failed);
    if (!result.failure) {
      ADD_FAILURE() << "the run did not fail";
      return Failure{};
    }
    return *result.failure;
  }
  // The fatal message of a run that must end fatally (the process's end,
  // through runPatchRun).
  std::string runFatal() {
    try {
      run();
    } catch (const FatalEnd &end) {
      return end.message;
    }
    ADD_FAILURE() << "the run did not end fatally";
    return "";
  }

  PatcherSettings settings{};
  PatchRunConfig config;
  std::unique_ptr<PatchRunState> state{new PatchRunState};
  std::unique_ptr<HttpTestServer> server;
};

} // namespace testing_support
