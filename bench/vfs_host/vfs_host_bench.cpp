// vfs_host_bench [COUNT [SIZE [ROUNDS]]]: one RAR patch of COUNT files of SIZE
// bytes (default 10,000 of 16 KiB, a hundred a folder) applied as kind Vfs by
// applyPatch, alternately (a) in a game folder that holds only HarrowVFS.dll,
// so that the controller binds it through pelora-vfs-host.exe under Wine, and
// (b) in one beside the native stand-in HarrowVFS.so. Each side's time runs
// from the controller's start (Wine's start included) to its stop. Prints one
// BENCH-ROW: the median of the run ratios a / b (target: at most 1.5).
// PELORA_WINDOWS_BIN: the Windows build's bin/ (default build-win/bin beside
// the sources); WINEPREFIX: the prefix (default the Windows build's own);
// PELORA_BENCH_DIR: where to work (default /tmp).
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
  bench::Row row;
  row.name = "VFS patch of " + std::to_string(count) + " x " + std::to_string(size / 1024) +
             " KiB through HarrowVFS.dll under Wine vs the native library";
  row.maxRatio = 1.5;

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
  ::setenv("WINEPREFIX", environmentOr("WINEPREFIX", windowsBin + "/../wineprefix").c_str(), 1);
  ::setenv("WINEDEBUG", environmentOr("WINEDEBUG", "-all").c_str(), 1);

  const char *dir = std::getenv("PELORA_BENCH_DIR");
  std::string base = std::string(dir && *dir ? dir : "/tmp") + "/pelora-vfs-host-bench-XXXXXX";
  if (!::mkdtemp(&base[0])) return 1;
  const std::string library = platform::programFolder();
  const std::string patch = base + "/patch.rar";
  {
    Rar4StoreWriter w(patch);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < count; ++i)
      w.addFile("3DDATA\\D" + std::to_string(i / 100) + "\\F" + std::to_string(i) + ".BIN", content);
    if (!w.finish()) return 1;
  }

  ConsoleFrontEnd::Options quiet;
  quiet.style = ConsoleFrontEnd::Style::Quiet;
  ConsoleFrontEnd console(quiet);
  setFrontEnd(&console);
  PatcherSettings settings{};
  fillPatcherSettings(settings, Variant::Pelora);

  // One VFS patch in a fresh game folder; the time from the controller's
  // start to its stop, or a negative value when the archive is not whole.
  const auto apply = [&](bool throughWine) {
    const std::string game = base + "/game";
    fs::remove_all(game);
    fs::create_directories(game + "/patcher");
    fs::current_path(game);
    fs::copy_file(patch, "vfs.rar");
    std::string error;
    if (!vfs_standin::Store::create("data.idx", {"3DDATA.VFS"}, &error)) return -1.0;
    if (throughWine) fs::copy_file(windowsBin + "/HarrowVFS.dll", "HarrowVFS.dll");
    ::sync();
    const platform::GuardedFolder gameFolder = platform::GuardedFolder::current();
    const auto start = Clock::now();
    PatchApplyContext context;
    context.settings = &settings;
    context.game = &gameFolder;
    // Through Wine: no native library in the folders searched.
    context.vfs = throughWine ? startVfsController({game}, {windowsBin}) : startVfsController({library});
    if (!context.vfs) return -1.0;
    applyPatch({"vfs.rar", PatchKind::Vfs}, context);
    stopVfsController();
    const double took = seconds(start);
    const auto store = vfs_standin::Store::open("data.idx", false, &error);
    const bool whole = store && store->list().size() == static_cast<std::size_t>(count) && !fs::exists("vfs.rar");
    fs::current_path(base);
    return whole ? took : -1.0;
  };

  for (int r = 0; r < rounds && !row.failed; ++r) {
    const double wine = apply(true);
    const double native = apply(false);
    std::printf("round %d: through Wine %.3f s, native %.3f s\n", r + 1, wine, native);
    if (wine < 0 || native < 0) {
      std::fprintf(stderr, "round %d: the archive does not hold the %d files\n", r + 1, count);
      row.failed = true;
      break;
    }
    row.ours.push_back(wine);
    row.ref.push_back(native);
  }
  fs::remove_all(base);
  bench::printRow(row);
  return row.failed ? 1 : 0;
}
