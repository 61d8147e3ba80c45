// vfs_add_bench [COUNT [SIZE]]: time to put COUNT files of SIZE bytes
// (default 10,000 of 16 KiB) into the game, (a) written into a folder, as a
// folder patch does, and (b) added to the VFS archive as the patch run's VFS
// mode does: unpacked below "patcher\", added through the controller with
// level 255, deleted, and its folder removed once empty. Prints both, the
// ratio b / a, and the ratio of the time spent in addFile (and the library's
// unload) alone to a.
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
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>(i * 131 + 7);

  std::string folder = (fs::temp_directory_path() / "pelora-vfs-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return 1;
  fs::current_path(folder);

  ::sync();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!writeFileAt("game\\" + itemName(i), content)) {
      std::fprintf(stderr, "cannot write %s\n", itemName(i).c_str());
      return 1;
    }
  }
  const double folderTime = seconds(start);

  std::string error;
  if (!vfs_standin::Store::create("data.idx", {"3DDATA.VFS"}, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  fs::create_directory("patcher");
  ::sync();
  start = Clock::now();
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
      return 1;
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

  const auto store = vfs_standin::Store::open("data.idx", false, &error);
  const std::size_t stored = store ? store->list().size() : 0;
  std::printf("files: %d of %zu bytes\n", count, size);
  std::printf("folder: %.3f s\n", folderTime);
  std::printf("vfs:    %.3f s (%zu files in the archive, index %ju bytes)\n", vfsTime, stored,
              static_cast<std::uintmax_t>(fs::file_size("data.idx")));
  std::printf("  of which addFile and unload: %.3f s\n", addTime);
  std::printf("ratio vfs / folder: %.2f\n", vfsTime / folderTime);
  std::printf("ratio addFile alone / folder: %.2f\n", addTime / folderTime);
  fs::current_path("/");
  fs::remove_all(folder);
  return stored == static_cast<std::size_t>(count) ? 0 : 1;
}
