// vfs_add_bench [COUNT [SIZE [ROUNDS]]]: time to put COUNT files of SIZE bytes
// (default 10,000 of 16 KiB) into the game, alternately (a) added to the VFS
// archive as the patch run's VFS mode does: unpacked below "patcher\", added
// through the controller with level 255, deleted, and its folder removed once
// empty, and (b) written into a folder, as a folder patch does. Prints two
// BENCH-ROWs: the time spent in addFile (and the library's unload) alone
// against (b) (target: at most 1.5), and the whole of (a) against (b).
#include "bench/common/bench_row.h"
#include "platform/file_ops.h"
#include "platform/win_path.h"
#include "vfs/standin/standin_store.h"
#include "vfs/vfs_controler.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The game's names: a hundred files a folder.
std::string itemName(int i) { return "3DDATA\\D" + std::to_string(i / 100) + "\\F" + std::to_string(i) + ".BIN"; }

bool writeFileAt(const std::string &windowsPath, const std::string &content) {
  const std::string path = platform::nativePath(windowsPath);
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) {
    fs::create_directories(fs::path(path).parent_path());
    f = std::fopen(path.c_str(), "wb");
  }
  if (!f) return false;
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

} // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 16384;
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : bench::runs();
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>(i * 131 + 7);

  std::string folder = (fs::temp_directory_path() / "pelora-vfs-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return 1;

  const std::string label = std::to_string(count) + " x " + std::to_string(size / 1024) + " KiB";
  bench::Row addRow, pathRow;
  addRow.name = "VFS addFile alone, " + label + " vs writing the folder";
  addRow.maxRatio = 1.5;
  pathRow.name = "VFS add path (write, addFile, delete), " + label + " vs writing the folder";
  pathRow.goal = "none (reported)";
  std::size_t stored = 0;
  for (int r = 0; r < rounds && !addRow.failed; ++r) {
    const std::string round = folder + "/round";
    fs::remove_all(round);
    fs::create_directories(round);
    fs::current_path(round);

    std::string error;
    if (!vfs_standin::Store::create("data.idx", {"3DDATA.VFS"}, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    fs::create_directory("patcher");
    ::sync();
    bench::resetPeak();
    auto start = Clock::now();
    double addTime = 0; // inside addFile and the library's unload only
    auto controller = std::make_unique<VFS_Controler>(std::vector<std::string>{platform::programFolder()});
    if (!controller->open("data.idx", "r+")) return 1;
    for (int i = 0; i < count; ++i) {
      const std::string name = itemName(i);
      const std::string onDisk = "patcher\\" + name;
      bool ok = writeFileAt(onDisk, content);
      const auto addStart = Clock::now();
      ok = ok && controller->addFile("3DDATA.VFS", onDisk, name, 255);
      addTime += seconds(addStart);
      if (!ok) {
        std::fprintf(stderr, "cannot add %s\n", name.c_str());
        addRow.failed = pathRow.failed = true;
        break;
      }
      platform::deleteFile(onDisk);
      const std::string itemFolder = onDisk.substr(0, onDisk.rfind('\\'));
      const auto left = platform::listFolder(itemFolder);
      if (!left || left->empty()) platform::deleteTree(itemFolder);
    }
    // Unloading the library makes the additions durable (fdatasync).
    const auto unloadStart = Clock::now();
    controller.reset();
    addTime += seconds(unloadStart);
    const double vfsTime = seconds(start);
    addRow.peakMib = pathRow.peakMib = std::max(addRow.peakMib, bench::peakMib());

    ::sync();
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!writeFileAt("game\\" + itemName(i), content)) {
        std::fprintf(stderr, "cannot write %s\n", itemName(i).c_str());
        return 1;
      }
    }
    const double folderTime = seconds(start);

    const auto store = vfs_standin::Store::open("data.idx", false, &error);
    stored = store ? store->list().size() : 0;
    addRow.failed = addRow.failed || stored != static_cast<std::size_t>(count);
    pathRow.failed = addRow.failed;
    addRow.ours.push_back(addTime);
    addRow.ref.push_back(folderTime);
    pathRow.ours.push_back(vfsTime);
    pathRow.ref.push_back(folderTime);
    std::printf("round %d: VFS path %.3f s (addFile and unload %.3f s), folder %.3f s; %zu files in the archive, "
                "index %ju bytes\n",
                r + 1, vfsTime, addTime, folderTime, stored, static_cast<std::uintmax_t>(fs::file_size("data.idx")));
    fs::current_path(folder);
  }
  fs::current_path("/");
  fs::remove_all(folder);
  bench::printRow(addRow);
  bench::printRow(pathRow);
  return addRow.failed ? 1 : 0;
}
