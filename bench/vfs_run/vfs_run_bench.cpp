// vfs_run_bench [COUNT [SIZE [ROUNDS]]]: one RAR patch of COUNT files of SIZE
// bytes (default 10,000 of 16 KiB, a hundred a folder) applied by applyPatch,
// alternately (a) as kind Vfs, unpacked below "patcher\", added through the
// controller (stand-in library) at level 255, deleted, and each emptied
// folder removed, and (b) as kind Fld, unpacked into the game folder. Prints
// one BENCH-ROW: the median of the run ratios a / b (target: at most 1.5),
// and how many index records the additions wrote since the last rewrite.
// PELORA_BENCH_DIR: where to work (default /tmp).
#include "app/null_front_end.h"
#include "bench/common/bench_row.h"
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

} // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 16384;
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : bench::runs();
  const char *dir = std::getenv("PELORA_BENCH_DIR");
  std::string base = std::string(dir && *dir ? dir : "/tmp") + "/pelora-vfs-run-bench-XXXXXX";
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

  NullFrontEnd quiet(NullFrontEnd::Options{stderr, {}, {}});
  setFrontEnd(&quiet);
  PatcherSettings settings{};
  fillPatcherSettings(settings, Variant::Pelora);

  bench::Row row;
  row.name = "VFS patch of " + std::to_string(count) + " x " + std::to_string(size / 1024) + " KiB vs folder patch";
  row.maxRatio = 1.5;
  std::vector<double> unloadTimes;
  std::size_t stored = 0, records = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string game = base + "/game";
    fs::remove_all(game);
    fs::create_directories(game + "/patcher");
    fs::current_path(game);
    fs::copy_file(patch, "fld.rar");
    fs::copy_file(patch, "vfs.rar");
    std::string error;
    if (!vfs_standin::Store::create("data.idx", {"3DDATA.VFS"}, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }

    ::sync();
    const platform::GuardedFolder gameFolder = platform::GuardedFolder::current();
    bench::resetPeak();
    auto start = Clock::now();
    PatchApplyContext vfsContext;
    vfsContext.settings = &settings;
    vfsContext.game = &gameFolder;
    vfsContext.vfs = startVfsController({library}).access;
    applyPatch({"vfs.rar", PatchKind::Vfs}, vfsContext);
    // Unloading the library makes the additions durable.
    const auto unloadStart = Clock::now();
    stopVfsController();
    unloadTimes.push_back(seconds(unloadStart));
    row.ours.push_back(seconds(start));
    row.peakMib = std::max(row.peakMib, bench::peakMib());

    ::sync();
    start = Clock::now();
    PatchApplyContext folderContext;
    folderContext.settings = &settings;
    folderContext.game = &gameFolder;
    applyPatch({"fld.rar", PatchKind::Fld}, folderContext);
    row.ref.push_back(seconds(start));

    const auto store = vfs_standin::Store::open("data.idx", false, &error);
    stored = store ? store->list().size() : 0;
    records = store ? store->journalRecords() : 0;
    fs::current_path(base);
    std::printf("round %d: VFS patch %.3f s (unload %.3f s), folder patch %.3f s\n", r + 1, row.ours.back(),
                unloadTimes.back(), row.ref.back());
    if (stored != static_cast<std::size_t>(count) || fs::exists(game + "/vfs.rar") ||
        !fs::exists(game + "/3DDATA/D0/F0.BIN")) {
      std::fprintf(stderr, "round %d: %zu of %d files in the archive\n", r, stored, count);
      row.failed = true;
      break;
    }
  }
  std::printf("%zu files in the archive, %zu index records since the last rewrite\n", stored, records);
  fs::remove_all(base);
  bench::printRow(row);
  return row.failed ? 1 : 0;
}
