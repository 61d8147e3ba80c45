// pelora-patch: one patch run in a game folder without the window, for
// scripts, servers and operators. Prints every status text and a progress bar.
// By default it follows the full build's rules and binds the game's VFS
// library first, as the launcher does; --classic follows the Classic build's
// rules and binds nothing.
#include "app/console_front_end.h"
#include "app/front_end.h"
#include "app/patcher_settings.h"
#include "app/report.h"
#include "patch/patch_run.h"
#include "patch/run_lock.h"
#include "platform/file_ops.h"
#include "platform/http_client.h"
#include "vfs/vfs_start.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const kUsage = "Usage: pelora-patch [--dir DIR] [--server URL] [--main-archive NAME] [--classic]\n"
                           "\n"
                           "Brings the game in DIR up to date with the built-in settings: fetches the\n"
                           "patch list, downloads and applies every patch newer than the number in\n"
                           "patcher.file, and records the last one.\n"
                           "\n"
                           "Unless --classic, the game's VFS library HarrowVFS.so is bound first, from\n"
                           "DIR or else from this program's folder; without it the run does not start.\n"
                           "VFS patches go into the archives of the index data.idx in DIR.\n"
                           "\n"
                           "  --dir DIR            the game folder (default: the current folder)\n"
                           "  --server URL         the update server as http://host:port or\n"
                           "                       https://host:port, in place of the built-in one; given\n"
                           "                       again, a mirror tried when the ones before fail\n"
                           "  --main-archive NAME  the main archive's name, in place of the built-in one\n"
                           "  --classic            the Classic build's settings and rules: no VFS library,\n"
                           "                       no VFS patch kinds\n"
                           "  --help               this text\n"
                           "\n"
                           "Exit status: 0 when the run completed (also with no new updates), 1 when it\n"
                           "ended on a failure (list or patch not available, or interrupted), 2 after a\n"
                           "fatal error (the message is in patcher/error.log, also when the VFS library\n"
                           "cannot be bound) or a usage error.\n"
                           "\n"
                           "The guide character has no window here: each of its scenes prints its\n"
                           "failure box on standard error and the run goes on.\n";

int usageError(const std::string &message) {
  std::fprintf(stderr, "pelora-patch: %s\n%s", message.c_str(), kUsage);
  return 2;
}

void onInterrupt(int) { patchRunState().stopRequested.store(true); }

} // namespace

int main(int argc, char **argv) {
  std::string dir, mainArchive;
  std::vector<std::string> servers;
  Variant variant = Variant::Pelora;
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
      std::string server;
      if (!value(server)) return usageError("--server needs an address");
      servers.push_back(server);
    } else if (arg == "--main-archive") {
      if (!value(mainArchive)) return usageError("--main-archive needs a name");
    } else if (arg == "--classic") {
      variant = Variant::Classic;
    } else {
      return usageError("unknown argument " + arg);
    }
  }

  fillPatcherSettings(patcherSettings, variant);
  for (size_t k = 0; k < servers.size(); ++k) {
    const bool ok =
        k == 0 ? setUpdateServer(patcherSettings, servers[k]) : addMirrorServer(patcherSettings, servers[k]);
    if (!ok) return usageError("--server wants http://host:port or https://host:port, not " + servers[k]);
  }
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
  // One run per game folder: held until the process ends, before anything
  // in the folder is touched.
  static RunLock runLock;
  if (runLock.acquire() == RunLockResult::Busy) {
    std::fprintf(stderr, "pelora-patch: %s\n", kRunBusyMessage);
    return 1;
  }
  platform::deleteFile(kErrorLogPath);

  ConsoleFrontEnd::Options options;
  options.fatalExitStatus = 2; // never read as success, whatever the last error code
  // Guide scenes go through the console front end too: without a display
  // each prints its failure box and the run goes on.
  ConsoleFrontEnd console(options);
  setFrontEnd(&console);

  // The full build binds the VFS library before the run, as the launcher
  // does at its start, from the game folder (now the working folder) or the
  // program's folder. A failure is a fatal report (logged, exit status 2).
  // Classic binds nothing.
  VfsAccess *vfs = nullptr;
  if (variant == Variant::Pelora) vfs = startVfsController();

  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  PatchRunConfig config;
  config.variant = variant;
  config.settings = &patcherSettings;
  config.vfs = vfs;
  PatchRunState &state = patchRunState();
  const PatchRunEnd end = runPatchRun(state, config);
  state.http.reset();
  std::fflush(stdout);
  if (end == PatchRunEnd::Stopped) std::fprintf(stderr, "pelora-patch: stopped\n");
  stopVfsController();
  return end == PatchRunEnd::Completed ? 0 : 1;
}
