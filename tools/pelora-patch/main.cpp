// pelora-patch: one patch run in a game folder without the window, for
// scripts, servers and operators. Prints every status text and a progress bar.
#include "app/console_front_end.h"
#include "app/front_end.h"
#include "app/patcher_settings.h"
#include "app/report.h"
#include "patch/patch_run.h"
#include "platform/file_ops.h"
#include "platform/http_client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char *const kUsage = "Usage: pelora-patch [--dir DIR] [--server URL] [--main-archive NAME]\n"
                           "\n"
                           "Brings the game in DIR up to date with the built-in settings: fetches the\n"
                           "patch list, downloads and applies every patch newer than the number in\n"
                           "patcher.file, and records the last one.\n"
                           "\n"
                           "  --dir DIR            the game folder (default: the current folder)\n"
                           "  --server URL         the update server as http://host:port, in place of the\n"
                           "                       built-in host and port\n"
                           "  --main-archive NAME  the main archive's name, in place of the built-in one\n"
                           "  --help               this text\n"
                           "\n"
                           "Exit status: 0 when the run completed (also with no new updates), 1 when it\n"
                           "ended on a failure (list or patch not available, or interrupted), 2 after a\n"
                           "fatal error (the message is in patcher/error.log) or a usage error.\n";

int usageError(const std::string &message) {
  std::fprintf(stderr, "pelora-patch: %s\n%s", message.c_str(), kUsage);
  return 2;
}

void onInterrupt(int) { patchRunState().stopRequested.store(true); }

// The console front end without the guide character: a headless run has no
// one to greet, and its scenes would only print a failure box per download.
class PatchToolFrontEnd : public ConsoleFrontEnd {
public:
  using ConsoleFrontEnd::ConsoleFrontEnd;
  void playGuideScene(int) override {}
};

} // namespace

int main(int argc, char **argv) {
  std::string dir, server, mainArchive;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string &out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--dir") {
      if (!value(dir)) return usageError("--dir needs a folder");
    } else if (arg == "--server") {
      if (!value(server)) return usageError("--server needs an address");
    } else if (arg == "--main-archive") {
      if (!value(mainArchive)) return usageError("--main-archive needs a name");
    } else {
      return usageError("unknown argument " + arg);
    }
  }

  fillPatcherSettings(patcherSettings, Variant::Pelora);
  if (!server.empty() && !setUpdateServer(patcherSettings, server))
    return usageError("--server wants http://host:port, not " + server);
  if (!mainArchive.empty()) {
    if (mainArchive.size() >= sizeof patcherSettings.mainArchiveName)
      return usageError("--main-archive name is too long");
    copyField(patcherSettings.mainArchiveName, mainArchive);
  }
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "pelora-patch: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
    return 2;
  }
  // The workspace folder; the error log holds the errors of this run only.
  if (platform::createFolder("patcher") == platform::CreateFolderResult::Failed) {
    std::fprintf(stderr, "pelora-patch: cannot create the folder patcher: %s\n", std::strerror(errno));
    return 2;
  }
  platform::deleteFile(kErrorLogPath);

  ConsoleFrontEnd::Options options;
  options.fatalExitStatus = 2; // never read as success, whatever the last error code
  PatchToolFrontEnd console(options);
  setFrontEnd(&console);

  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  PatchRunConfig config;
  config.variant = Variant::Pelora;
  config.settings = &patcherSettings;
  PatchRunState &state = patchRunState();
  const PatchRunEnd end = runPatchRun(state, config);
  state.http.reset();
  std::fflush(stdout);
  if (end == PatchRunEnd::Stopped) std::fprintf(stderr, "pelora-patch: stopped\n");
  return end == PatchRunEnd::Completed ? 0 : 1;
}
