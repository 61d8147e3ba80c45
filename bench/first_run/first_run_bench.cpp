// A new player's first run: about 1,000 patches (RAR and GRF folder patches,
// most of 2 to 200 KiB, a few of 10 to 30 MiB) served by nginx through a link
// of 100 Mbit/s and 40 ms round trip (link_proxy.py, on loopback). The whole
// run of pelora-patch (list, downloads, application, patcher.file) against
// curl --parallel --parallel-max 8 fetching the same files over the same link,
// alternately (ours first). A BENCH-ROW with the median of the round ratios
// (goal at most 1.2) and pelora-patch's peak memory (goal 64 MiB), and one
// of the same runs up to the start of the application (reported).
//   first_run_bench [PATCHES] [ROUNDS]      (default 1000 patches, 3 rounds;
//                                            PELORA_BENCH_RUNS sets the rounds;
//                                            PELORA_FIRST_RUN_DOWNLOADS=N runs
//                                            pelora-patch --downloads N)
#include "bench/common/bench_process.h"
#include "bench/common/bench_row.h"
#include "rar4_store_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bytes that do not compress, the same in every run.
std::string noise(size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
    out[i + 1] = static_cast<char>(x >> 16);
    out[i + 2] = static_cast<char>(x >> 8);
    out[i + 3] = static_cast<char>(x);
  }
  return out;
}

std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char **argv) {
  const int patches = argc > 1 ? std::max(std::atoi(argv[1]), 10) : 1000;
  const char *env = std::getenv("PELORA_BENCH_RUNS");
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : env && *env ? std::max(std::atoi(env), 1) : 3;
  char pattern[] = "/tmp/pelora-first-run-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string base = pattern;
  const std::string downloads = base + "/srv/downloads";
  fs::create_directories(downloads);
  const std::string tool = std::string(PELORA_BIN_DIR) + "/pelora-patch";
  const std::string grfTool = std::string(PELORA_BIN_DIR) + "/pelora-grf";

  // The patches: every sixth of the list a large RAR patch among the small
  // ones, which alternate between RAR and GRF.
  std::vector<std::string> names;
  std::string list;
  std::uint64_t totalBytes = 0;
  const int large = 6;
  int bigSeen = 0;
  std::uint32_t x = 7;
  for (int i = 1; i <= patches; ++i) {
    const bool big = i % (patches / large) == patches / (2 * large);
    x = x * 1664525u + 1013904223u;
    const size_t size =
        big ? (10u + 4u * static_cast<unsigned>(bigSeen++ % 6)) << 20 : (2u << 10) + x % ((198u << 10) + 1);
    char name[32];
    const bool rar = big || i % 2 == 1;
    std::snprintf(name, sizeof name, "p%04d.%s", i, rar ? "rar" : "grf");
    char item[40];
    std::snprintf(item, sizeof item, "data\\bench\\f%04d.bin", i);
    const std::string path = downloads + "/" + name;
    if (rar) {
      Rar4StoreWriter w(path);
      w.addFile(item, noise(size, static_cast<std::uint32_t>(i)));
      if (!w.finish()) return 1;
    } else {
      const std::string dir = base + "/grf-src";
      fs::remove_all(dir);
      fs::create_directories(dir + "/data/bench");
      std::snprintf(item, sizeof item, "data/bench/f%04d.bin", i);
      std::ofstream(dir + "/" + item, std::ios::binary) << noise(size, static_cast<std::uint32_t>(i));
      if (bench::runTimed({grfTool, "pack", dir, path}, "", true).status != 0) {
        std::printf("pelora-grf pack failed\n");
        return 1;
      }
    }
    totalBytes += fs::file_size(path);
    names.push_back(name);
    list += std::to_string(i) + " FLD " + name + "\n";
  }
  fs::remove_all(base + "/grf-src");
  std::ofstream(downloads + "/patchlist1.txt") << list;
  names.push_back("patchlist1.txt");

  const int nginxPort = bench::freePort();
  bench::Nginx nginx(base + "/nginx", base + "/srv", nginxPort);
  int linkPort = bench::freePort();
  while (linkPort == nginxPort)
    linkPort = bench::freePort();
  const pid_t proxy =
      bench::spawn({"python3", std::string(PELORA_BENCH_SOURCE_DIR) + "/link_proxy.py", std::to_string(linkPort),
                    std::to_string(nginxPort), "--rate-mbit", "100", "--rtt-ms", "40"},
                   "", false);
  if (!nginx.running() || !bench::waitForPort(linkPort)) {
    std::printf("nginx or the link proxy did not start\n");
    ::kill(proxy, SIGTERM);
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(linkPort);
  {
    std::ofstream config(base + "/curl.cfg");
    for (const std::string &n : names)
      config << "url = \"" << url << "/downloads/" << n << "\"\noutput = \"" << base << "/curl/" << n << "\"\n";
  }
  const std::vector<std::string> curl = {"curl",           "-s", "-f", "--parallel",
                                         "--parallel-max", "8",  "-K", base + "/curl.cfg"};

  bench::Row row;
  char title[160];
  std::snprintf(title, sizeof title,
                "first run of %d patches (%.0f MiB) over 100 Mbit/s, 40 ms: pelora-patch vs curl --parallel-max 8",
                patches, totalBytes / 1048576.0);
  row.name = title;
  row.maxRatio = 1.2;
  row.maxPeakMib = 64;
  // The same runs up to the start of the application: the download phase alone.
  bench::Row downloadsRow;
  downloadsRow.name = "downloads of that first run (until the application starts) vs curl --parallel-max 8";
  downloadsRow.goal = "none (reported)";
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(base + "/game");
    fs::create_directories(base + "/game");
    ::sync();
    // The end of the downloads: where the application begins.
    double downloaded = -1;
    std::vector<std::string> argv = {tool, "--dir", base + "/game", "--server", url};
    if (const char *n = std::getenv("PELORA_FIRST_RUN_DOWNLOADS")) argv.insert(argv.end(), {"--downloads", n});
    const bench::Run p = bench::runTimedMarked(argv, "Processing downloaded patches", downloaded);
    const bool recorded = readText(base + "/game/patcher.file") == std::to_string(patches);
    fs::remove_all(base + "/curl");
    fs::create_directories(base + "/curl");
    ::sync();
    const bench::Run c = bench::runTimed(curl, "", true);
    size_t fetched = 0;
    for (const auto &e : fs::directory_iterator(base + "/curl"))
      fetched += e.is_regular_file() ? 1 : 0;
    row.failed = row.failed || p.status != 0 || !recorded || c.status != 0 || fetched != names.size();
    row.ours.push_back(p.seconds);
    row.ref.push_back(c.seconds);
    downloadsRow.ours.push_back(downloaded);
    downloadsRow.ref.push_back(c.seconds);
    row.peakMib = std::max(row.peakMib, p.maxRssKiB / 1024.0);
    std::printf("round %d: pelora-patch %.2f s (downloads %.2f s, exit %d, peak %.1f MiB), curl %.2f s (exit %d, %zu "
                "files)\n",
                r + 1, p.seconds, downloaded, p.status, p.maxRssKiB / 1024.0, c.seconds, c.status, fetched);
    std::fflush(stdout);
  }
  if (row.failed) std::printf("a run failed\n");
  bench::printRow(row);
  downloadsRow.failed = row.failed;
  bench::printRow(downloadsRow);
  ::kill(proxy, SIGTERM);
  ::waitpid(proxy, nullptr, 0);
  fs::remove_all(base);
  return row.failed ? 1 : 0;
}
