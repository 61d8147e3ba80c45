// vfs_run_bench [COUNT [SIZE [ROUNDS]]]: one RAR patch of COUNT files of SIZE
// bytes (default 10,000 of 16 KiB, a hundred a folder) applied by applyPatch,
// alternately (a) as kind Fld, unpacked into the game folder, and (b) as kind
// Vfs, unpacked below "patcher\", added through the controller (stand-in
// library) at level 255, deleted, and each emptied folder removed. Prints the
// median of each, their ratio b / a (target: at most 1.5), and how many index
// records the additions wrote and whether the index was rewritten whole.
// PELORA_BENCH_DIR: where to work (default /tmp).
#include "app/console_front_end.h"
#include "patch/patch_apply.h"
#include "platform/file_ops.h"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 16384;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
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

  ConsoleFrontEnd::Options quiet;
  quiet.printStatus = false;
  quiet.drawProgress = false;
  ConsoleFrontEnd console(quiet);
  setFrontEnd(&console);
  PatcherSettings settings{};
  fillPatcherSettings(settings, Variant::Pelora);

  std::vector<double> folderTimes, vfsTimes, unloadTimes;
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
    auto start = Clock::now();
    PatchApplyContext folderContext;
    folderContext.settings = &settings;
    applyPatch({"fld.rar", PatchKind::Fld}, folderContext);
    folderTimes.push_back(seconds(start));

    ::sync();
    start = Clock::now();
    PatchApplyContext vfsContext;
    vfsContext.settings = &settings;
    vfsContext.vfs = startVfsController({library});
    applyPatch({"vfs.rar", PatchKind::Vfs}, vfsContext);
    // Unloading the library makes the additions durable.
    const auto unloadStart = Clock::now();
    stopVfsController();
    unloadTimes.push_back(seconds(unloadStart));
    vfsTimes.push_back(seconds(start));

    const auto store = vfs_standin::Store::open("data.idx", false, &error);
    stored = store ? store->list().size() : 0;
    records = store ? store->journalRecords() : 0;
    fs::current_path(base);
    if (stored != static_cast<std::size_t>(count) || fs::exists(game + "/vfs.rar")) {
      std::fprintf(stderr, "round %d: %zu of %d files in the archive\n", r, stored, count);
      return 1;
    }
  }

  const double folder = median(folderTimes), vfs = median(vfsTimes);
  std::printf("files: %d of %zu bytes, %d rounds\n", count, size, rounds);
  std::printf("folder patch (Fld): %.3f s\n", folder);
  std::printf("VFS patch (Vfs):    %.3f s (%zu files in the archive, %zu index records since the last rewrite)\n", vfs,
              stored, records);
  std::printf("  of which the library's unload (its fdatasync): %.3f s\n", median(unloadTimes));
  std::printf("ratio vfs / folder: %.2f\n", vfs / folder);
  fs::remove_all(base);
  return 0;
}
