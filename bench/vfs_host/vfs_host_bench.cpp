// vfs_host_bench [COUNT [SIZE [ROUNDS]]]: one RAR patch of COUNT files of SIZE
// bytes (default 10,000 of 16 KiB, a hundred a folder) of kind Vfs,
// alternately (a) in a game folder that holds only HarrowVFS.dll, so that the
// controller binds it through pelora-vfs-host.exe under Wine, and (b) in one
// with the native stand-in HarrowVFS.so. Two rows, each the median of the
// round ratios a / b:
// - the patch run: pelora-patch against nginx on loopback, from the program's
//   start to its end (the list, the patch's download, its application, the
//   durable step), as a player's run; Wine starts while the run fetches.
//   Target: at most 1.5.
// - the application alone: applyPatch in this process, from the controller's
//   start (Wine's start included, nothing to overlap it with) to its stop.
//   Reported, no target.
// PELORA_WINDOWS_BIN: the Windows build's bin/ (default build-win/bin beside
// the sources); WINEPREFIX: the prefix (default the Windows build's own);
// PELORA_BENCH_DIR: where to work (default /tmp).
#include "bench/common/bench_process.h"
#include "bench/common/bench_row.h"
#include "console/console_front_end.h"
#include "patch/patch_apply.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "rar4_store_writer.h"
#include "vfs/standin/standin_store.h"
#include "vfs/vfs_start.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string environmentOr(const char *name, const std::string &fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

} // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 16384;
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : bench::runs();
  const std::string what = std::to_string(count) + " x " + std::to_string(size / 1024) + " KiB";
  bench::Row row;
  row.name = "VFS patch run (pelora-patch) of " + what + " through HarrowVFS.dll under Wine vs the native library";
  row.maxRatio = 1.5;
  bench::Row applied;
  applied.name = "VFS patch applied alone (applyPatch) of " + what + " through Wine vs native";

  const std::string windowsBin = environmentOr("PELORA_WINDOWS_BIN", PELORA_DEFAULT_WINDOWS_BIN);
  if (!fs::exists(windowsBin + "/pelora-vfs-host.exe") || !fs::exists(windowsBin + "/HarrowVFS.dll")) {
    std::fprintf(stderr,
                 "%s holds no pelora-vfs-host.exe and HarrowVFS.dll: build the Windows tree first "
                 "(./run.sh build), or set PELORA_WINDOWS_BIN\n",
                 windowsBin.c_str());
    row.failed = true;
    bench::printRow(row);
    return 1;
  }
  const std::string patchProgram = PELORA_PATCH_PROGRAM;
  ::setenv("WINEPREFIX", environmentOr("WINEPREFIX", windowsBin + "/../wineprefix").c_str(), 1);
  ::setenv("WINEDEBUG", environmentOr("WINEDEBUG", "-all").c_str(), 1);

  const char *dir = std::getenv("PELORA_BENCH_DIR");
  std::string base = std::string(dir && *dir ? dir : "/tmp") + "/pelora-vfs-host-bench-XXXXXX";
  if (!::mkdtemp(&base[0])) return 1;
  const std::string library = platform::programFolder();
  fs::create_directories(base + "/srv/downloads");
  const std::string patch = base + "/srv/downloads/vfs.rar";
  {
    Rar4StoreWriter w(patch);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < count; ++i)
      w.addFile("3DDATA\\D" + std::to_string(i / 100) + "\\F" + std::to_string(i) + ".BIN", content);
    if (!w.finish()) return 1;
  }
  {
    std::FILE *list = std::fopen((base + "/srv/downloads/patchlist1.txt").c_str(), "w");
    if (!list) return 1;
    std::fputs("1 VFS vfs.rar\n", list);
    std::fclose(list);
  }
  // The program alone in a folder with the helper: no HarrowVFS.so there,
  // so through Wine it finds only the game folder's HarrowVFS.dll, and
  // natively the game folder's HarrowVFS.so.
  fs::create_directories(base + "/bin");
  fs::copy_file(patchProgram, base + "/bin/pelora-patch");
  fs::copy_file(windowsBin + "/pelora-vfs-host.exe", base + "/bin/pelora-vfs-host.exe");
  const int port = bench::freePort();
  bench::Nginx nginx(base + "/nginx", base + "/srv", port);
  if (!nginx.running()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  ConsoleFrontEnd::Options quiet;
  quiet.style = ConsoleFrontEnd::Style::Quiet;
  ConsoleFrontEnd console(quiet);
  setFrontEnd(&console);
  PatcherSettings settings{};
  fillPatcherSettings(settings, Variant::Pelora);

  const std::string game = base + "/game";
  // A fresh game folder with an empty index and the library of one side.
  const auto freshGame = [&](bool throughWine) {
    fs::remove_all(game);
    fs::create_directories(game + "/patcher");
    fs::current_path(game);
    std::string error;
    if (!vfs_standin::Store::create("data.idx", {"3DDATA.VFS"}, &error)) return false;
    if (throughWine)
      fs::copy_file(windowsBin + "/HarrowVFS.dll", "HarrowVFS.dll");
    else
      fs::copy_file(library + "/HarrowVFS.so", "HarrowVFS.so");
    return true;
  };
  const auto whole = [&] {
    std::string error;
    const auto store = vfs_standin::Store::open("data.idx", false, &error);
    return store && store->list().size() == static_cast<std::size_t>(count) && !fs::exists("vfs.rar");
  };

  // The whole run of pelora-patch in a fresh game folder; its time, or a
  // negative value when it failed or the archive is not whole.
  const auto run = [&](bool throughWine) {
    if (!freshGame(throughWine)) return -1.0;
    ::sync();
    const bench::Run r =
        bench::runTimed({base + "/bin/pelora-patch", "--quiet", "--dir", game, "--server", url}, game, false);
    const bool ok = r.status == 0 && whole();
    fs::current_path(base);
    return ok ? r.seconds : -1.0;
  };

  // The patch applied in this process in a fresh game folder; the time from
  // the controller's start to its stop, or a negative value when the archive
  // is not whole.
  const auto apply = [&](bool throughWine) {
    if (!freshGame(throughWine)) return -1.0;
    // Natively from the program's folder, as before.
    if (!throughWine) fs::remove("HarrowVFS.so");
    fs::copy_file(patch, "vfs.rar");
    ::sync();
    const platform::GuardedFolder gameFolder = platform::GuardedFolder::current();
    const auto start = Clock::now();
    PatchApplyContext context;
    context.settings = &settings;
    context.game = &gameFolder;
    // Through Wine: no native library in the folders searched.
    context.vfs = (throughWine ? startVfsController({game}, {windowsBin}) : startVfsController({library})).access;
    if (!context.vfs) return -1.0;
    applyPatch({"vfs.rar", PatchKind::Vfs}, context);
    stopVfsController();
    const double took = seconds(start);
    const bool ok = whole();
    fs::current_path(base);
    return ok ? took : -1.0;
  };

  for (int r = 0; r < rounds && !row.failed && !applied.failed; ++r) {
    const double wineRun = run(true);
    const double nativeRun = run(false);
    const double wine = apply(true);
    const double native = apply(false);
    std::printf("round %d: run through Wine %.3f s, native %.3f s; applied alone through Wine %.3f s, native %.3f s\n",
                r + 1, wineRun, nativeRun, wine, native);
    std::fflush(stdout);
    if (wineRun < 0 || nativeRun < 0 || wine < 0 || native < 0) {
      std::fprintf(stderr, "round %d: a run failed, or the archive does not hold the %d files\n", r + 1, count);
      row.failed = applied.failed = true;
      break;
    }
    row.ours.push_back(wineRun);
    row.ref.push_back(nativeRun);
    applied.ours.push_back(wine);
    applied.ref.push_back(native);
  }
  fs::remove_all(base);
  bench::printRow(row);
  bench::printRow(applied);
  return row.failed || applied.failed ? 1 : 0;
}
