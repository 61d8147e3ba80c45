// GRF benchmarks, each printing its ratio against its target:
//  1. open and list a version 0x200 archive of 200,000 entries, against zlib
//     alone inflating its table (target: at most 2x);
//  2. repack 1 GiB of stored entries from 10 patch archives, against cat of
//     the same 10 files (target: at most 1.2x; peak memory at most 64 MiB
//     above the largest entry);
//  3. the same kind of repack from mixed-encoded entries against plain ones
//     (target: at most 1.5x).
// Usage: bench_grf [DIR]   (DIR: where the test archives go, default ./bench-grf-data;
//                           BENCH_GRF_ONLY=list|decoding|repack runs one)
#include "app/front_end.h"
#include "grf/grf_archive.h"
#include "grf/grf_merge_set.h"
#include "grf/grf_repack.h"
#include "grf_builder.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace grf_test;
namespace fs = std::filesystem;

namespace {

class QuietFrontEnd : public FrontEnd {
public:
  void showStatusText(const std::string &) override {}
  MessageAnswer showMessageBox(const MessageBoxRequest &r) override {
    std::fprintf(stderr, "%s\n", r.text.c_str());
    return MessageAnswer::Ok;
  }
  void setProgressColours(Rgb, Rgb) override {}
  void setProgressRange(int, int) override {}
  void setProgressPosition(int) override {}
  void playGuideScene(int) override {}
  [[noreturn]] void endProcess(int code) override { std::exit(code ? code : 1); }
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::uint64_t rng = 88172645463325252ull;
std::uint64_t next() {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}

// A version 0x200 archive of entries with the given stored sizes, written
// streaming (the bytes are noise: a repack copies them and never inflates).
void writeArchive(const std::string &path, const std::vector<std::uint32_t> &sizes, std::uint8_t flags,
                  const std::string &prefix) {
  FILE *f = std::fopen(path.c_str(), "wb");
  std::string header("Master of Magic", 15);
  for (int i = 0; i < 15; ++i)
    header.push_back(static_cast<char>(i));
  header.append(16, '\0');
  std::fwrite(header.data(), 1, header.size(), f);
  std::string table;
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t position = 46;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::uint64_t left = sizes[i];
    while (left) {
      for (auto &w : block)
        w = next();
      const std::size_t n = left < block.size() * 8 ? static_cast<std::size_t>(left) : block.size() * 8;
      std::fwrite(block.data(), 1, n, f);
      left -= n;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s\\entry%06zu.bin", prefix.c_str(), i);
    table += name;
    table.push_back('\0');
    put32(table, sizes[i]);
    put32(table, sizes[i]);
    put32(table, sizes[i] * 2);
    table.push_back(static_cast<char>(flags));
    put32(table, static_cast<std::uint32_t>(position - 46));
    position += sizes[i];
  }
  const std::string packed = zlibCompress(table);
  std::string tail;
  put32(tail, static_cast<std::uint32_t>(packed.size()));
  put32(tail, static_cast<std::uint32_t>(table.size()));
  tail += packed;
  std::fwrite(tail.data(), 1, tail.size(), f);
  std::string fields;
  put32(fields, static_cast<std::uint32_t>(position - 46));
  put32(fields, 0);
  put32(fields, static_cast<std::uint32_t>(sizes.size() + 7));
  put32(fields, 0x200);
  std::fseek(f, 30, SEEK_SET);
  std::fwrite(fields.data(), 1, fields.size(), f);
  std::fclose(f);
}

struct ChildResult {
  double seconds;
  long maxRssKiB;
};

ChildResult runChild(const std::vector<std::string> &args, const std::string &stdoutPath = "") {
  const double start = now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!stdoutPath.empty()) {
      const int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      close(fd);
    }
    std::vector<char *> argv;
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  const double seconds = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

// The child: merge the archives in order and repack them into OUT.
int repackChild(int argc, char **argv) {
  QuietFrontEnd front;
  setFrontEnd(&front);
  GrfMergeSet set;
  GrfEntryMap map;
  for (int i = 3; i < argc; ++i)
    merge_archive_entries(map, set.open_archive(argv[i]));
  return repack_archive(set, map, argv[2]) ? 0 : 1;
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

void benchList(const std::string &dir) {
  const std::string path = dir + "/list-200k.grf";
  const std::uint32_t count = 200000;
  std::vector<Item> items;
  {
    std::string table;
    for (std::uint32_t i = 0; i < count; ++i) {
      char name[80];
      std::snprintf(name, sizeof name, "data\\sprite\\folder%03u\\monster_%06u_%s.spr", i % 500, i,
                    (i % 3) ? "idle" : "attack");
      table += name;
      table.push_back('\0');
      put32(table, 9);
      put32(table, 12);
      put32(table, 1);
      table.push_back(1);
      put32(table, 0);
    }
    std::string file("Master of Magic", 15);
    for (int i = 0; i < 15; ++i)
      file.push_back(static_cast<char>(i));
    std::string fields;
    put32(fields, 16);
    put32(fields, 0);
    put32(fields, count + 7);
    put32(fields, 0x200);
    file += fields;
    file += std::string(16, 'x'); // the shared data of every entry
    const std::string packed = zlibCompress(table);
    put32(file, static_cast<std::uint32_t>(packed.size()));
    put32(file, static_cast<std::uint32_t>(table.size()));
    file += packed;
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    // zlib alone: inflate the table from memory.
    double best = 1e9;
    for (int r = 0; r < 7; ++r) {
      // Into a fresh buffer each time, as the reader inflates into one.
      const double t = now();
      uLongf n = table.size();
      Bytef *out = static_cast<Bytef *>(std::malloc(n));
      uncompress(out, &n, reinterpret_cast<const Bytef *>(packed.data()), packed.size());
      std::free(out);
      best = std::min(best, now() - t);
    }
    double bestOpen = 1e9;
    for (int r = 0; r < 7; ++r) {
      const double t = now();
      GrfError error;
      GrfArchive *a = grf_archive_open(path.c_str(), "rb", &error);
      if (!a) {
        std::fprintf(stderr, "%s\n", grf_error_text(error));
        std::exit(1);
      }
      // Listing: every entry's name and sizes visited.
      std::uint64_t seen = 0;
      for (std::uint32_t i = 0; i < a->entry_count; ++i) {
        const GrfEntry &e = a->entries[i];
        seen += std::strlen(e.name) + e.compressed_size + e.aligned_size + e.real_size + e.position + e.flags;
      }
      grf_archive_close(a);
      bestOpen = std::min(bestOpen, now() - t);
      if (seen == 0) std::abort();
    }
    std::printf("1. open + list, 200,000 entries (table %.1f MiB): %.1f ms; zlib inflate alone: %.1f ms; "
                "ratio %.2f (target <= 2)\n",
                table.size() / 1048576.0, bestOpen * 1000, best * 1000, bestOpen / best);
  }
  fs::remove(path);
}

void benchRepack(const std::string &dir) {
  // 10 patches of about 100 MiB each in entries of 64 KiB to 8 MiB.
  std::vector<std::string> inputs;
  std::uint64_t total = 0;
  std::uint32_t largest = 0;
  for (int p = 0; p < 10; ++p) {
    std::vector<std::uint32_t> sizes;
    std::uint64_t sum = 0;
    while (sum < (std::uint64_t{1} << 30) / 10) {
      std::uint32_t s = 65536 + static_cast<std::uint32_t>(next() % (8u << 20));
      s = static_cast<std::uint32_t>(std::min<std::uint64_t>(s, (std::uint64_t{1} << 30) / 10 - sum + 4096));
      sizes.push_back(s);
      largest = std::max(largest, s);
      sum += s;
    }
    total += sum;
    const std::string path = dir + "/patch" + std::to_string(p) + ".grf";
    writeArchive(path, sizes, 0x01, "data\\p" + std::to_string(p));
    inputs.push_back(path);
  }
  const std::string out = dir + "/repacked.grf", catOut = dir + "/cat.out";
  std::vector<std::string> catArgs = {"/bin/cat"};
  catArgs.insert(catArgs.end(), inputs.begin(), inputs.end());
  std::vector<std::string> repackArgs = {self(), "--repack-child", out};
  repackArgs.insert(repackArgs.end(), inputs.begin(), inputs.end());
  double bestCat = 1e9, bestRepack = 1e9;
  long rss = 0;
  for (int r = 0; r < 3; ++r) {
    fs::remove(catOut);
    bestCat = std::min(bestCat, runChild(catArgs, catOut).seconds);
    fs::remove(out);
    const ChildResult c = runChild(repackArgs);
    bestRepack = std::min(bestRepack, c.seconds);
    rss = std::max(rss, c.maxRssKiB);
  }
  std::printf("2. repack of %.0f MiB from 10 archives: %.2f s; cat: %.2f s; ratio %.2f (target <= 1.2)\n"
              "   peak memory %.1f MiB, largest entry %.1f MiB: %.1f MiB above it (target <= 64)\n",
              total / 1048576.0, bestRepack, bestCat, bestRepack / bestCat, rss / 1024.0, largest / 1048576.0,
              rss / 1024.0 - largest / 1048576.0);
  fs::remove(out);
  fs::remove(catOut);
  for (const auto &i : inputs)
    fs::remove(i);
}

void benchDecoding(const std::string &dir) {
  std::vector<std::string> plain, mixed;
  for (int p = 0; p < 10; ++p) {
    std::vector<std::uint32_t> sizes(25, 1u << 20); // 25 MiB of 1 MiB entries per patch
    const std::uint64_t seed = rng;
    plain.push_back(dir + "/plain" + std::to_string(p) + ".grf");
    writeArchive(plain.back(), sizes, 0x01, "data\\p" + std::to_string(p));
    rng = seed; // the same bytes, stored as mixed-encoded
    mixed.push_back(dir + "/mixed" + std::to_string(p) + ".grf");
    writeArchive(mixed.back(), sizes, 0x03, "data\\p" + std::to_string(p));
  }
  const std::string out = dir + "/decoded.grf";
  std::vector<std::string> plainArgs = {self(), "--repack-child", out}, mixedArgs = plainArgs;
  plainArgs.insert(plainArgs.end(), plain.begin(), plain.end());
  mixedArgs.insert(mixedArgs.end(), mixed.begin(), mixed.end());
  double bestPlain = 1e9, bestMixed = 1e9;
  for (int r = 0; r < 3; ++r) {
    fs::remove(out);
    bestPlain = std::min(bestPlain, runChild(plainArgs).seconds);
    fs::remove(out);
    bestMixed = std::min(bestMixed, runChild(mixedArgs).seconds);
  }
  std::printf("3. repack of 250 MiB, mixed-encoded: %.3f s; plain: %.3f s; ratio %.2f (target <= 1.5)\n", bestMixed,
              bestPlain, bestMixed / bestPlain);
  fs::remove(out);
  for (const auto &i : plain)
    fs::remove(i);
  for (const auto &i : mixed)
    fs::remove(i);
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--repack-child") == 0) return repackChild(argc, argv);
  const std::string dir = argc > 1 ? argv[1] : "bench-grf-data";
  fs::create_directories(dir);
  // BENCH_GRF_ONLY=list|decoding|repack runs one of them.
  const char *only = std::getenv("BENCH_GRF_ONLY");
  auto wanted = [&](const char *name) { return !only || std::strcmp(only, name) == 0; };
  if (wanted("list")) benchList(dir);
  if (wanted("decoding")) benchDecoding(dir);
  if (wanted("repack")) benchRepack(dir);
  return 0;
}
