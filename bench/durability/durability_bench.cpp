// What making a patch run durable costs: pelora-patch applies one RAR folder
// patch downloaded from nginx on loopback, alternately as it is (ours) and
// with fsync, fdatasync and syncfs dropped by a preloaded library (the
// reference), each from a fresh game folder with the disk synced before. Two
// BENCH-ROWs: 300 files of about 17 KiB in 10 new folders (target: at most
// 1.3) and 300 MiB in 100 files (target: at most 1.1).
//   durability_bench [ROUNDS]
// PELORA_BENCH_DIR: where to work (default /tmp).
#include "bench/common/bench_row.h"
#include "rar4_store_writer.h"
#include "support/nginx_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Runs ARGV with its output thrown away; DROP preloads the library that
// drops every flush. The exit status, or -1.
int run(const std::vector<std::string> &argv, bool drop) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (drop) {
      ::setenv("LD_PRELOAD", PELORA_DROP_SYNC_LIB, 1);
      ::setenv("PELORA_DROP_SYNC", "all", 1);
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// FILES files of SIZE bytes each, not compressible, in FOLDERS new folders.
bool writePatch(const std::string &path, int files, std::size_t size, int folders) {
  Rar4StoreWriter w(path);
  std::string data(size, '\0');
  unsigned x = 12345;
  for (int i = 0; i < files; ++i) {
    for (std::size_t j = 0; j + 4 <= data.size(); j += 4) {
      x = x * 1664525u + 1013904223u;
      std::memcpy(&data[j], &x, 4);
    }
    w.addFile("new" + std::to_string(i % folders) + "\\file" + std::to_string(i) + ".bin", data);
  }
  return w.finish();
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : bench::runs(7);
  const char *dir = std::getenv("PELORA_BENCH_DIR");
  std::string base = std::string(dir && *dir ? dir : "/tmp") + "/pelora-durability-bench-XXXXXX";
  if (!::mkdtemp(&base[0])) return 1;
  const std::string program = std::string(PELORA_BIN_DIR) + "/pelora-patch";

  struct Case {
    std::string name;
    int files;
    std::size_t size;
    int folders;
    double maxRatio;
  };
  const std::vector<Case> cases = {
      {"patch run, RAR folder patch of 300 files (5 MiB, 10 new folders), durable vs no flushes", 300, 17 << 10, 10,
       1.3},
      {"patch run, RAR folder patch of 300 MiB (100 files), durable vs no flushes", 100, 3 << 20, 4, 1.1},
  };
  bool failed = false;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case &k = cases[c];
    const std::string srv = base + "/srv" + std::to_string(c);
    fs::create_directories(srv + "/downloads");
    if (!writePatch(srv + "/downloads/p.rar", k.files, k.size, k.folders)) return 1;
    std::ofstream(srv + "/downloads/patchlist1.txt") << "1 FLD p.rar\n";
    testing_support::NginxServer nginx(base + "/nginx" + std::to_string(c), srv);
    if (!nginx.running()) {
      std::fprintf(stderr, "nginx did not start\n");
      return 1;
    }
    bench::Row row;
    row.name = k.name;
    row.maxRatio = k.maxRatio;
    for (int r = 0; r < rounds && !row.failed; ++r) {
      for (const bool drop : {false, true}) {
        const std::string game = base + "/game";
        fs::remove_all(game);
        fs::create_directories(game + "/patcher");
        ::sync();
        const auto start = Clock::now();
        const int status = run({program, "--quiet", "--dir", game, "--server", nginx.url()}, drop);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (status != 0 || !fs::exists(game + "/new0/file0.bin")) {
          std::fprintf(stderr, "the run %s ended with %d\n", drop ? "without flushes" : "with flushes", status);
          row.failed = true;
          break;
        }
        (drop ? row.ref : row.ours).push_back(s);
      }
      if (!row.failed)
        std::printf("round %d: %.3f s durable, %.3f s without flushes\n", r + 1, row.ours.back(), row.ref.back());
    }
    failed = failed || row.failed;
    bench::printRow(row);
  }
  fs::remove_all(base);
  return failed ? 1 : 0;
}
