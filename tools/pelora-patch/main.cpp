// pelora-patch: one patch run in a game folder without the window, for
// scripts, servers and operators. Status texts as lines and a progress line
// (rewritten in place on a terminal), or only the result (--quiet), or one
// JSON event per line (--json).
// By default it follows the full build's rules and binds the game's VFS
// library first, as the launcher does; --classic follows the Classic build's
// rules and binds nothing.
#include "app/failure.h"
#include "app/front_end.h"
#include "app/patcher_settings.h"
#include "app/report.h"
#include "console/console_front_end.h"
#include "patch/patch_run.h"
#include "patch/run_lock.h"
#include "platform/file_ops.h"
#include "platform/http_client.h"
#include "platform/stop_request.h"
#include "tools/common/cli.h"
#include "vfs/vfs_start.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// These words are what scripts rely on. The exit statuses are the values main returns and hands to
// console.finish, and the four results of the "end" event are the words it passes along, so a
// change on one side needs the same change here. The range "1 to 32" is typed by hand as well,
// while the check of --downloads uses kMaxDownloadConcurrency.
const char *const kUsage =
    "Usage: pelora-patch [--dir DIR] [--server URL] [--main-archive NAME] [--classic]\n"
    "                    [--downloads N] [--quiet | --json]\n"
    "\n"
    "Brings the game in DIR up to date with the built-in settings: fetches the\n"
    "patch list, downloads and applies every patch newer than the number in\n"
    "patcher.file, and records the last one.\n"
    "\n"
    "Unless --classic, the game's VFS library HarrowVFS.so is bound first, from\n"
    "DIR or else from this program's folder; where there is none but DIR holds the\n"
    "game's Windows HarrowVFS.dll, that one is bound through the helper\n"
    "pelora-vfs-host.exe under Wine (WINE, WINEPREFIX; Wine's 32-bit part, wine32,\n"
    "is needed). Without a library the run does not start.\n"
    "VFS patches go into the archives of the index data.idx in DIR.\n"
    "\n"
    "  --dir DIR            the game folder (default: the current folder)\n"
    "  --server URL         the update server as http://host:port or\n"
    "                       https://host:port, in place of the built-in one; given\n"
    "                       again, a mirror tried when the ones before fail\n"
    "  --main-archive NAME  the main archive's name, in place of the built-in one\n"
    "  --classic            the Classic build's settings and rules: no VFS library,\n"
    "                       no VFS patch kinds\n"
    "  --downloads N        download N patches at a time (1 to 32; the built-in\n"
    "                       value otherwise); 1 downloads each as its line is read\n"
    "  -q, --quiet          only errors (standard error) and the last status text\n"
    "  --json               one JSON object per line on standard output for every\n"
    "                       event, nothing on standard error (see below)\n"
    "  -h, --help           this text\n"
    "  --version            the version of the build\n"
    "\n"
    "Output: each status text once, as its lines (parts without content left out);\n"
    "message boxes on standard error as \"[Caption] text\", answered with OK; why a\n"
    "request failed, and other entries of patcher/error.log, on standard error as\n"
    "\"pelora-patch: text\", each failed try once. The progress of a download, a GRF\n"
    "extraction or a repack is one line: on a terminal it is rewritten in place\n"
    "(name, percent, sizes, speed, time left; while several downloads run, the\n"
    "run's as a whole) and fits the window's width; elsewhere it is printed when\n"
    "at least 10 % and 5 s have passed since the last one.\n"
    "\n"
    "JSON events, in the order they happen (strings are UTF-8; bytes that are not\n"
    "are read as Latin-1):\n"
    "  {\"event\":\"status\",\"text\":T}          a status text, its lines joined by CR LF\n"
    "  {\"event\":\"progress\",\"kind\":\"download\",\"phase\":F,\"name\":N,\"percent\":P,\n"
    "   \"bytes\":B,\"total\":T,\"text\":S}       a download's real bytes; F is \"begin\",\n"
    "                                       \"step\", \"end\" (B = T), \"skipped\", \"failed\"\n"
    "  {\"event\":\"progress\",\"kind\":\"extract\"|\"repack\",\"phase\":F,\"name\":N,\n"
    "   \"item\":I,\"percent\":P,\"done\":D,\"total\":T,\"text\":S}   entries of a GRF done\n"
    "  {\"event\":\"progress\",\"kind\":\"plan\",\"patches\":N,\"bytes\":B}   downloads to come\n"
    "  {\"event\":\"progress\",\"kind\":\"retry\",\"name\":N,\"retry\":R,\"retries\":T,\n"
    "   \"text\":S}                            a pause before request N is tried again\n"
    "  {\"event\":\"box\",\"caption\":C,\"text\":T,\"icon\":\"error\"|\"none\"|...,\n"
    "   \"buttons\":\"ok\"|\"ok-cancel\",\"default\":\"ok\"}   a message box, answered OK\n"
    "  {\"event\":\"error\",\"text\":T}           an error-log entry, e.g. why a request failed\n"
    "  {\"event\":\"end\",\"exit\":E,\"result\":R}  the last event; R is \"completed\",\n"
    "                                       \"failed\", \"stopped\" or \"fatal\"\n"
    "\n"
    "Signed lists: with the public key(s) built in (PELORA_LIST_PUBLIC_KEY at\n"
    "build time) or given in the environment variable PELORA_LIST_PUBLIC_KEY\n"
    "(\"ed25519:HEX\", two separated by a blank while keys change), a list is taken\n"
    "only with a signature (the list's path + \".sig\") that verifies; another\n"
    "server is tried otherwise.\n"
    "\n"
    "Exit status:\n"
    "  0  the run completed, also with no new updates\n"
    "  1  the run did not complete: the list or a patch could not be got (no\n"
    "     answer, not found, a bad certificate), another run works in the folder,\n"
    "     or the run was interrupted (SIGINT, SIGTERM)\n"
    "  2  a fatal error, its message on standard error and in patcher/error.log: a\n"
    "     download that failed once begun (cut short, or not matching its size= or\n"
    "     sha256=), a list that does not parse (or, signed, does not verify) from\n"
    "     every server, a refused name, a full disk, the VFS library not bound; or\n"
    "     the game folder or its lock file cannot be used; or bad usage\n";

const cli::Tool tool("pelora-patch", kUsage);

// Gives back the status main has to return, so a bad option can be reported and left with in one
// statement.
int usageError(const std::string &message) { return tool.usageError(message); }

// Only raises a flag in the object that main also hands to runPatchRun. Nothing is torn down here,
// so main still gets a PatchRunEnd and goes through its own clean-up and final report.
void onInterrupt() { patchRunState().stopRequested.store(true); }

} // namespace

int main(int argc, char **argv) {
  cli::Args args;
  // A value in end is the exit status to leave with at once; no value means go on. Each option
  // gives its long name, then its short letter (0 for none), then whether a value follows it.
  if (auto end = tool.parse(argc, argv,
                            {{"dir", 0, true},
                             {"server", 0, true},
                             {"main-archive", 0, true},
                             {"classic"},
                             {"downloads", 0, true},
                             {"quiet", 'q'},
                             {"json"}},
                            args))
    return *end;
  // The empty list means that no operands are taken, so a folder given without --dir ends the
  // program here.
  if (auto end = tool.expectOperands(args, {})) return *end;
  // A missing --dir and an empty one both become the empty string, which later means staying in
  // the current folder.
  const std::string dir = args.value("dir").value_or("");
  // Keeps each --server in the order given, because the first one and the later ones are used
  // differently below.
  const std::vector<std::string> servers = args.values("server");
  const std::string mainArchive = args.value("main-archive").value_or("");
  const Variant variant = args.has("classic") ? Variant::Classic : Variant::Pelora;
  const bool quiet = args.has("quiet"), json = args.has("json");
  // The front end has a single style, so the two cannot be combined; without this test --json
  // would win silently in the choice of style below.
  if (quiet && json) return usageError("--quiet and --json do not go together");

  // The built-in values go in before any option is looked at. The steps below overwrite single
  // fields, so filling the settings after them would lose what the operator asked for.
  fillPatcherSettings(patcherSettings, variant);
  applyListKeyOverride(patcherSettings);
  for (size_t k = 0; k < servers.size(); ++k) {
    // With --server A --server B, A replaces the built-in server and B is added behind it as a
    // mirror. The first address that is refused ends the program, before anything in the folder is
    // touched.
    const bool ok =
        k == 0 ? setUpdateServer(patcherSettings, servers[k]) : addMirrorServer(patcherSettings, servers[k]);
    if (!ok) return usageError("--server wants http://host:port or https://host:port, not " + servers[k]);
  }
  if (const auto downloads = args.value("downloads")) {
    const std::string &n = *downloads;
    // At most two characters, digits only, so std::stoi can neither throw nor overflow. "8" and
    // "08" both give 8, while "+4", "100" and an empty value become 0.
    const bool digits = !n.empty() && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos;
    const int value = digits ? std::stoi(n) : 0;
    // Since 0 stands for text that is no number, this one range test refuses both bad text and
    // numbers out of range.
    if (value < 1 || value > kMaxDownloadConcurrency)
      return usageError("--downloads wants a number from 1 to " + std::to_string(kMaxDownloadConcurrency) + ", not " +
                        n);
    patcherSettings.downloadConcurrency = value;
  }
  if (!mainArchive.empty()) {
    // The comparison is >= so that one byte stays free for the closing NUL: a field of 24 bytes
    // would take a name of at most 23. It counts on mainArchiveName being an array, as sizeof a
    // pointer would say nothing about the room.
    if (mainArchive.size() >= sizeof patcherSettings.mainArchiveName)
      return usageError("--main-archive name is too long");
    copyField(patcherSettings.mainArchiveName, mainArchive);
  }

  ConsoleFrontEnd::Options options;
  options.style = json    ? ConsoleFrontEnd::Style::Json
                  : quiet ? ConsoleFrontEnd::Style::Quiet
                          : ConsoleFrontEnd::Style::Text;
  options.fatalExitStatus = 2; // never read as success, whatever the last error code
  options.programName = "pelora-patch";
  ConsoleFrontEnd console(options);
  // From here on messages go through the console in the chosen style; before this line there is no
  // front end, so errors use usageError. The pointer is to a local of main, which has to stay
  // alive while anything may still report.
  setFrontEnd(&console);
  // For failures before the run starts: prints the reason, closes the output with the result
  // "fatal" and returns 2, so that a caller can write "return fail(...)". The caller builds the
  // message first, so errno is read before printing can change it.
  const auto fail = [&](const std::string &message) {
    console.printError("pelora-patch: " + message);
    console.finish(2, "fatal", false);
    return 2;
  };

  // Comes before every other file access, because the names used from here on, such as "patcher",
  // are relative to the game folder.
  if (!dir.empty() && !platform::enterFolder(dir)) return fail("cannot enter " + dir + ": " + std::strerror(errno));
  // The workspace folder; the error log holds the errors of this run only.
  if (platform::createFolder("patcher") == platform::CreateFolderResult::Failed)
    return fail(std::string("cannot create the folder patcher: ") + std::strerror(errno));
  // One run per game folder: held until the process ends, before anything
  // in the folder is touched.
  static RunLock runLock;
  // The lock is static, so returning from main does not release it early. Busy ends with 1, as
  // another run is at work and a later try may succeed; Refused ends with 2 and the lock's own
  // reason.
  if (const RunLockResult taken = runLock.acquire(); taken == RunLockResult::Busy) {
    console.printError(std::string("pelora-patch: ") + kRunBusyMessage);
    console.finish(1, "failed", false);
    return 1;
  } else if (taken == RunLockResult::Refused) {
    return fail(runLock.refusal());
  }
  // Has to wait for the lock: without it, a second run would delete the error log that the first
  // one is still writing.
  platform::deleteFile(kErrorLogPath);

  // The full build binds the VFS library before the run, as the launcher
  // does at its start, from the game folder (now the working folder) or the
  // program's folder. A failure ends the program here (logged, exit status
  // 2). Classic binds nothing.
  VfsAccess *vfs = nullptr;
  // For Classic vfs stays null and is handed to the run like that.
  if (variant == Variant::Pelora) {
    VfsStart started = startVfsController();
    if (started.failure) endWithFailure(*started.failure);
    vfs = started.access;
  }

  platform::onStopRequest(onInterrupt);

  PatchRunConfig config;
  config.variant = variant;
  config.settings = &patcherSettings;
  config.vfs = vfs;
  PatchRunState &state = patchRunState();
  const PatchRunEnd end = runPatchRun(state, config);
  // Both steps are taken whatever the end was, and before finish is called, so that the closing
  // report is the last thing the program puts out.
  state.http.reset();
  stopVfsController();
  // There is no default branch, so a compiler can warn when PatchRunEnd gains a value that is not
  // handled here.
  switch (end) {
  case PatchRunEnd::Completed:
    console.finish(0, "completed");
    return 0;
  case PatchRunEnd::Failed:
    console.finish(1, "failed");
    return 1;
  case PatchRunEnd::Stopped:
    // Shares exit status 1 with a failed run; only the word "stopped" tells them apart. The JSON
    // style carries that word in its last event and gets no extra line.
    if (!json) console.printError("pelora-patch: stopped");
    console.finish(1, "stopped", false);
    return 1;
  }
  // Reached only with a value outside the three handled above; it counts as a run that did not
  // complete.
  return 1;
}
