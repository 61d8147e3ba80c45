// Extracts one RAR patch of 2,000 files and 300 MiB with the patch engine
// (extractRarPatch, game-folder mode) and with bsdtar -xf, alternately
// (ours first), and prints one BENCH-ROW: the median of the run ratios
// (target: at most 1.05) and the extraction's peak memory.
//   rar_extract_bench [FILES] [TOTAL_MIB] [ROUNDS]
#include "app/null_front_end.h"
#include "bench/common/bench_row.h"
#include "patch/rar_extract.h"
#include "platform/guarded_folder.h"
#include "rar4_store_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const long totalMiB = argc > 2 ? std::atol(argv[2]) : 300;
  // A count given as argument is raised to at least 1, because the size check after the loop reads
  // the folders left by the last round.
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : bench::runs(7);
  // PELORA_BENCH_DIR: where to work (default /tmp; /dev/shm leaves the disk out).
  const char *dir = std::getenv("PELORA_BENCH_DIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/pelora-rar-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX inside pattern itself, so base may only be taken from it
  // afterwards.
  if (!::mkdtemp(&pattern[0])) return 1;
  const std::string base = pattern;
  const std::string archive = base + "/patch.rar";

  { // 2,000 files in 20 folders, not compressible.
    Rar4StoreWriter w(archive);
    // Rounded down: 300 MiB over 2,000 files gives 157,286 bytes each, 800 bytes short of the full
    // total.
    const size_t each = static_cast<size_t>(totalMiB) * 1024 * 1024 / static_cast<size_t>(files);
    std::string data(each, '\0');
    unsigned x = 777;
    for (int i = 0; i < files; ++i) {
      // x runs on from file to file, so their contents differ, while its fixed start value repeats
      // them on every run. A tail shorter than 4 bytes stays zero: the last 2 of 157,286.
      for (size_t j = 0; j + 4 <= data.size(); j += 4) {
        x = x * 1664525u + 1013904223u;
        std::memcpy(&data[j], &x, 4);
      }
      w.addFile("data\\set" + std::to_string(i % 20) + "\\file" + std::to_string(i) + ".bin", data);
    }
    for (int f = 0; f < 20; ++f)
      w.addFolder("data\\set" + std::to_string(f));
    w.addFolder("data");
    if (!w.finish()) return 1;
  }

  NullFrontEnd quiet(NullFrontEnd::Options{stderr, {}, {}});
  setFrontEnd(&quiet);

  bench::Row row;
  row.name = "RAR patch, " + std::to_string(files) + " files, " + std::to_string(totalMiB) +
             " MiB: extractRarPatch vs bsdtar -xf";
  row.maxRatio = 1.05;
  const std::string home = fs::current_path().string();
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(base + "/own");
    fs::create_directories(base + "/own");
    // A hard link is a second name for the same data: when the extraction deletes it, the archive
    // itself remains for bsdtar and the later rounds, with nothing copied.
    fs::create_hard_link(archive, base + "/own/patch.rar"); // the extraction deletes its patch
    fs::current_path(base + "/own");
    ::sync();
    RarExtractRequest request;
    request.patchPath = "patch.rar";
    // Reset here so that the peak leaves out building the archive; it is read again before bsdtar
    // starts.
    bench::resetPeak();
    const platform::GuardedFolder game = platform::GuardedFolder::current();
    auto start = std::chrono::steady_clock::now();
    const RarExtractResult result = extractRarPatch(game, request);
    const bool done = !result.failure && result.end == RarExtractEnd::Done;
    // Recorded even after a failure, so that ours and ref keep one entry per round and pair up.
    row.ours.push_back(seconds(start));
    row.peakMib = std::max(row.peakMib, bench::peakMib());
    fs::current_path(home);
    row.failed = row.failed || !done;

    fs::remove_all(base + "/tar");
    fs::create_directories(base + "/tar");
    ::sync();
    // This time includes starting the bsdtar process and waiting for its end.
    start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("bsdtar", "bsdtar", "-xf", archive.c_str(), "-C", (base + "/tar").c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    row.ref.push_back(seconds(start));
    // A bsdtar that cannot be started exits with 127 and so fails the row too.
    row.failed = row.failed || status != 0;
    std::printf("round %d: extractRarPatch %.3f s, bsdtar -xf %.3f s\n", r + 1, row.ours.back(), row.ref.back());
  }
  std::error_code ec;
  // Compares one file's size from the last round; file 7 lies in set7 as 7 % 20 is 7, so FILES
  // must be at least 8. If both were missing, the two error values would be equal, hence the test
  // of ec.
  const bool same =
      fs::file_size(base + "/own/data/set7/file7.bin", ec) == fs::file_size(base + "/tar/data/set7/file7.bin", ec) &&
      !ec;
  row.failed = row.failed || !same;
  fs::remove_all(base);
  bench::printRow(row);
  return row.failed ? 1 : 0;
}
