// GRF benchmarks. Each prints one BENCH-ROW line; ours and the reference run
// alternately, the ratio is the median (and spread) of the runs' ratios.
//   open      open a 200,000-entry archive and visit every entry, against zlib
//             alone inflating its table (at most 2x);
//   list      `pelora-grf list` of that archive into a new file, against a
//             process that reads and inflates the table alone (at most 2x);
//   repack    1 GiB of stored entries from 10 patch archives, against cat of the
//             same 10 files (at most 1.2x, peak at most 64 MiB);
//   decoding  the same kind of repack from mixed-encoded entries against plain
//             ones (at most 1.5x);
//   small     200,000 small plain entries from 10 archives, against cat of the
//             10 files plus zlib compress of the merged table (at most 1.3x);
//   extract   one entry of 1 GiB extracted to a file, against zlib inflating the
//             same stream into a file (at most 1.1x, peak at most 64 MiB);
//   merge     a 1 GiB plain and a 256 MiB mixed entry merged into a new archive
//             (peak at most 64 MiB; cat of the inputs as the time reference).
// Usage: bench_grf [DIR]   (DIR: where the test archives go, default ./bench-grf-data;
//                           BENCH_GRF_ONLY=NAME[,NAME...] runs some of them)
// Peak memory is the measured process's own high-water mark (VmHWM), which it
// writes to a file before it exits.
#include "app/front_end.h"
#include "app/null_front_end.h"
#include "bench/common/bench_row.h"
#include "grf/grf_archive.h"
#include "grf/grf_merge_set.h"
#include "grf/grf_repack.h"
#include "grf_builder.h"
#include "platform/file.h"
#include "platform/guarded_folder.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace grf_test;
namespace fs = std::filesystem;

namespace {

NullFrontEnd::Options quietFrontEnd() {
  NullFrontEnd::Options options;
  options.boxes = stderr;
  return options;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::uint64_t rng = 88172645463325252ull;
std::uint64_t next() {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}

void die(const std::string &what) {
  std::fprintf(stderr, "bench_grf: %s\n", what.c_str());
  std::exit(1);
}

// This process's peak resident memory, written to PATH in KiB.
void writePeak(const char *path) { std::ofstream(path) << static_cast<long>(bench::peakMib() * 1024); }

struct TableRow {
  std::string name;
  std::uint32_t compressed, aligned, real, position; // position: of the data, from the file's start
  std::uint8_t flags;
};

std::string tableBytes(const std::vector<TableRow> &rows) {
  std::string table;
  for (const TableRow &r : rows) {
    table += r.name;
    table.push_back('\0');
    put32(table, r.compressed);
    put32(table, r.aligned);
    put32(table, r.real);
    table.push_back(static_cast<char>(r.flags));
    put32(table, r.position - 46);
  }
  return table;
}

// Ends a version 0x200 archive whose data ends at DATA_END: the table after
// the data and the header fields that point at it.
void finishArchive(FILE *f, std::uint64_t dataEnd, const std::vector<TableRow> &rows) {
  const std::string table = tableBytes(rows);
  const std::string packed = zlibCompress(table);
  std::string tail;
  put32(tail, static_cast<std::uint32_t>(packed.size()));
  put32(tail, static_cast<std::uint32_t>(table.size()));
  tail += packed;
  std::fwrite(tail.data(), 1, tail.size(), f);
  std::string fields;
  put32(fields, static_cast<std::uint32_t>(dataEnd - 46));
  put32(fields, 0);
  put32(fields, static_cast<std::uint32_t>(rows.size() + 7));
  put32(fields, 0x200);
  std::fseek(f, 30, SEEK_SET);
  std::fwrite(fields.data(), 1, fields.size(), f);
  if (std::fclose(f) != 0) die("cannot write a test archive");
}

FILE *startArchive(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot create " + path);
  std::string header("Master of Magic", 15);
  for (int i = 0; i < 15; ++i)
    header.push_back(static_cast<char>(i));
  header.append(16, '\0');
  std::fwrite(header.data(), 1, header.size(), f);
  return f;
}

// A version 0x200 archive of entries with the given stored sizes, written
// streaming (the bytes are noise: a repack copies them and never inflates).
void writeArchive(const std::string &path, const std::vector<std::uint32_t> &sizes, std::uint8_t flags,
                  const std::string &prefix) {
  FILE *f = startArchive(path);
  std::vector<TableRow> rows;
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t position = 46;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::uint64_t left = sizes[i];
    while (left) {
      const std::size_t n = left < block.size() * 8 ? static_cast<std::size_t>(left) : block.size() * 8;
      for (std::size_t w = 0; w < (n + 7) / 8; ++w)
        block[w] = next();
      std::fwrite(block.data(), 1, n, f);
      left -= n;
    }
    char name[96];
    std::snprintf(name, sizeof name, "%s\\entry%06zu.bin", prefix.c_str(), i);
    rows.push_back({name, sizes[i], sizes[i], sizes[i] * 2, static_cast<std::uint32_t>(position), flags});
    position += sizes[i];
  }
  finishArchive(f, position, rows);
}

struct ChildResult {
  double seconds;
  double peakMib; // from the child's own report, else its rusage
};

ChildResult runChild(const std::vector<std::string> &args, const std::string &stdoutPath = "",
                     const std::string &peakPath = "") {
  if (!peakPath.empty()) fs::remove(peakPath);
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child " + args[0] + " " + args[1] + " failed");
  double peak = usage.ru_maxrss / 1024.0;
  if (!peakPath.empty()) {
    long kib = -1;
    std::ifstream(peakPath) >> kib;
    if (kib < 0) die("child " + args[1] + " reported no peak");
    peak = kib / 1024.0;
  }
  return {seconds, peak};
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// --repack-child PEAK OUT ARCHIVE...: merge the archives in order and repack them into OUT.
int repackChild(int argc, char **argv) {
  NullFrontEnd front(quietFrontEnd());
  setFrontEnd(&front);
  GrfMergeSet set;
  GrfEntryMap map;
  for (int i = 4; i < argc; ++i)
    merge_archive_entries(map, set.open_archive(argv[i]));
  const bool ok = static_cast<bool>(repack_archive(platform::GuardedFolder::current(), set, map, argv[3]));
  writePeak(argv[2]);
  return ok ? 0 : 1;
}

// --extract-child PEAK ARCHIVE OUT: extract the first entry to OUT.
int extractChild(char **argv) {
  GrfError error;
  GrfArchive *a = grf_archive_open(argv[3], "rb", &error);
  if (!a || !grf_index_extract(a, 0, argv[4], &error)) die(grf_error_text(error));
  grf_archive_close(a);
  writePeak(argv[2]);
  return 0;
}

// All N bytes at AT of IN.
bool readFully(const platform::File &in, std::uint8_t *into, std::size_t n, std::uint64_t at) {
  return in.readAt(into, n, at) == static_cast<std::int64_t>(n);
}

// --inflate-child PEAK FILE OFFSET LENGTH OUT: the reference for an
// extraction, zlib inflating LENGTH bytes at OFFSET of FILE into OUT.
int inflateChild(char **argv) {
  const platform::File in = platform::File::openForReading(argv[3]);
  const std::uint64_t offset = std::strtoull(argv[4], nullptr, 10), length = std::strtoull(argv[5], nullptr, 10);
  platform::File out = platform::File::create(argv[6], false);
  if (!in.valid() || !out.valid()) die("inflate child: cannot open its files");
  constexpr std::size_t kChunk = 256 * 1024;
  std::vector<std::uint8_t> input(kChunk), output(kChunk);
  z_stream z{};
  inflateInit(&z);
  int zr = Z_OK;
  for (std::uint64_t done = 0; done < length && zr != Z_STREAM_END;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
    if (!readFully(in, input.data(), n, offset + done)) die("inflate child: read failed");
    done += n;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = output.data();
      z.avail_out = kChunk;
      zr = inflate(&z, Z_NO_FLUSH);
      if (zr != Z_OK && zr != Z_STREAM_END && zr != Z_BUF_ERROR) die("inflate child: bad stream");
      if (!out.write(output.data(), kChunk - z.avail_out)) die("inflate child: write failed");
    } while (zr != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  }
  inflateEnd(&z);
  if (zr != Z_STREAM_END || !out.close()) die("inflate child: incomplete");
  writePeak(argv[2]);
  return 0;
}

// --table-child FILE: the reference for a listing, reading a version 0x200
// archive's table and inflating it, and nothing else.
int tableChild(char **argv) {
  const platform::File in = platform::File::openForReading(argv[2]);
  std::uint8_t header[46], sizes[8];
  if (!in.valid() || !readFully(in, header, 46, 0)) die("table child: cannot read");
  const std::uint64_t tableAt =
      46 + (header[30] | header[31] << 8 | header[32] << 16 | std::uint64_t{header[33]} << 24);
  if (!readFully(in, sizes, 8, tableAt)) die("table child: cannot read");
  const std::uint32_t packed = sizes[0] | sizes[1] << 8 | sizes[2] << 16 | std::uint32_t{sizes[3]} << 24;
  const std::uint32_t size = sizes[4] | sizes[5] << 8 | sizes[6] << 16 | std::uint32_t{sizes[7]} << 24;
  std::vector<std::uint8_t> compressed(packed);
  if (!readFully(in, compressed.data(), packed, tableAt + 8)) die("table child: cannot read");
  uLongf n = size;
  Bytef *table = static_cast<Bytef *>(std::malloc(size));
  if (uncompress(table, &n, compressed.data(), packed) != Z_OK) die("table child: bad table");
  std::free(table);
  return 0;
}

bool wanted(const char *name) {
  const char *only = std::getenv("BENCH_GRF_ONLY");
  if (!only || !*only) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

// The archive of 200,000 entries for the open and list rows.
std::string writeListArchive(const std::string &dir, std::string &table, std::string &packed) {
  const std::string path = dir + "/list-200k.grf";
  const std::uint32_t count = 200000;
  table.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "data\\sprite\\folder%03u\\monster_%06u_%s.spr", i % 500, i,
                  (i % 3) ? "idle" : "attack");
    table += name;
    table.push_back('\0');
    put32(table, 9 + i % 7);
    put32(table, 16);
    put32(table, 1 + i % 4000);
    table.push_back(1);
    put32(table, 0);
  }
  std::string file("Master of Magic", 15);
  for (int i = 0; i < 15; ++i)
    file.push_back(static_cast<char>(i));
  put32(file, 16);
  put32(file, 0);
  put32(file, count + 7);
  put32(file, 0x200);
  file += std::string(16, 'x'); // the shared data of every entry
  packed = zlibCompress(table);
  put32(file, static_cast<std::uint32_t>(packed.size()));
  put32(file, static_cast<std::uint32_t>(table.size()));
  file += packed;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0)
    die("cannot write " + path);
  return path;
}

void benchOpen(const std::string &path, const std::string &table, const std::string &packed) {
  bench::Row row;
  row.name = "GRF open + visit, 200,000 entries";
  row.maxRatio = 2;
  for (int r = 0; r < bench::runs(7); ++r) {
    double t = now();
    GrfError error;
    GrfArchive *a = grf_archive_open(path.c_str(), "rb", &error);
    if (!a) die(grf_error_text(error));
    std::uint64_t seen = 0;
    for (std::uint32_t i = 0; i < a->entry_count; ++i) {
      const GrfEntry &e = a->entries[i];
      seen += std::strlen(e.name) + e.compressed_size + e.aligned_size + e.real_size + e.position + e.flags;
    }
    grf_archive_close(a);
    row.ours.push_back(now() - t);
    if (seen == 0) row.failed = true;
    // zlib alone: inflate the table from memory into a fresh buffer, as the reader does.
    t = now();
    uLongf n = table.size();
    Bytef *out = static_cast<Bytef *>(std::malloc(n));
    if (uncompress(out, &n, reinterpret_cast<const Bytef *>(packed.data()), packed.size()) != Z_OK) row.failed = true;
    std::free(out);
    row.ref.push_back(now() - t);
  }
  bench::printRow(row);
}

void benchList(const std::string &dir, const std::string &path) {
  const std::string tool = fs::path(self()).parent_path().string() + "/pelora-grf";
  const std::string out = dir + "/list.txt";
  bench::Row row;
  row.name = "pelora-grf list, 200,000 entries, to a file";
  row.maxRatio = 2;
  if (!fs::exists(tool)) {
    std::fprintf(stderr, "bench_grf: %s is not built\n", tool.c_str());
    row.failed = true;
    bench::printRow(row);
    return;
  }
  for (int r = 0; r < bench::runs(7); ++r) {
    // Each listing goes to a new file, as a first listing does: ext4 writes
    // out at close a file that was emptied by truncation and written again (its
    // guard for replaced files), a cost of the rewrite, not of the listing.
    fs::remove(out);
    row.ours.push_back(runChild({tool, "list", path}, out).seconds);
    row.ref.push_back(runChild({self(), "--table-child", path}).seconds);
  }
  // The listing is complete: a header and one line per entry.
  std::ifstream in(out);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);)
    ++lines;
  if (lines != 200001) row.failed = true;
  bench::printRow(row);
  fs::remove(out);
}

void benchRepack(const std::string &dir) {
  // 10 patches of about 100 MiB each in entries of 64 KiB to 8 MiB.
  std::vector<std::string> inputs;
  for (int p = 0; p < 10; ++p) {
    std::vector<std::uint32_t> sizes;
    std::uint64_t sum = 0;
    while (sum < (std::uint64_t{1} << 30) / 10) {
      std::uint32_t s = 65536 + static_cast<std::uint32_t>(next() % (8u << 20));
      s = static_cast<std::uint32_t>(std::min<std::uint64_t>(s, (std::uint64_t{1} << 30) / 10 - sum + 4096));
      sizes.push_back(s);
      sum += s;
    }
    inputs.push_back(dir + "/patch" + std::to_string(p) + ".grf");
    writeArchive(inputs.back(), sizes, 0x01, "data\\p" + std::to_string(p));
  }
  const std::string out = dir + "/repacked.grf", catOut = dir + "/cat.out", peak = dir + "/peak";
  std::vector<std::string> catArgs = {"/bin/cat"};
  catArgs.insert(catArgs.end(), inputs.begin(), inputs.end());
  std::vector<std::string> repackArgs = {self(), "--repack-child", peak, out};
  repackArgs.insert(repackArgs.end(), inputs.begin(), inputs.end());
  bench::Row row;
  row.name = "GRF repack of 1 GiB from 10 archives";
  row.maxRatio = 1.2;
  row.maxPeakMib = 64;
  for (int r = 0; r < bench::runs(); ++r) {
    fs::remove(out);
    const ChildResult c = runChild(repackArgs, "", peak);
    row.ours.push_back(c.seconds);
    row.peakMib = std::max(row.peakMib, c.peakMib);
    fs::remove(catOut);
    row.ref.push_back(runChild(catArgs, catOut).seconds);
  }
  bench::printRow(row);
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
  const std::string out = dir + "/decoded.grf", peak = dir + "/peak";
  std::vector<std::string> plainArgs = {self(), "--repack-child", peak, out}, mixedArgs = plainArgs;
  plainArgs.insert(plainArgs.end(), plain.begin(), plain.end());
  mixedArgs.insert(mixedArgs.end(), mixed.begin(), mixed.end());
  bench::Row row;
  row.name = "GRF repack of 250 MiB mixed-encoded, against plain";
  row.maxRatio = 1.5;
  for (int r = 0; r < bench::runs(); ++r) {
    fs::remove(out);
    const ChildResult m = runChild(mixedArgs, "", peak);
    row.ours.push_back(m.seconds);
    row.peakMib = std::max(row.peakMib, m.peakMib);
    fs::remove(out);
    row.ref.push_back(runChild(plainArgs, "", peak).seconds);
  }
  bench::printRow(row);
  fs::remove(out);
  for (const auto &i : plain)
    fs::remove(i);
  for (const auto &i : mixed)
    fs::remove(i);
}

void benchSmall(const std::string &dir) {
  // 10 archives of 20,000 plain entries of 64 to 3,000 bytes (about 300 MB).
  std::vector<std::string> inputs;
  std::map<std::string, std::uint32_t> merged; // name -> size, in the repack's order
  for (int p = 0; p < 10; ++p) {
    FILE *f = startArchive(dir + "/small" + std::to_string(p) + ".grf");
    inputs.push_back(dir + "/small" + std::to_string(p) + ".grf");
    std::vector<TableRow> rows;
    std::vector<std::uint64_t> block(3000 / 8 + 1);
    std::uint64_t position = 46;
    for (int i = 0; i < 20000; ++i) {
      const std::uint32_t size = 64 + static_cast<std::uint32_t>(next() % 2937);
      for (auto &w : block)
        w = next();
      std::fwrite(block.data(), 1, size, f);
      char name[96];
      std::snprintf(name, sizeof name, "data\\texture\\effect%02d\\item_%06d_%s.bmp", p, i, i % 2 ? "a" : "b");
      rows.push_back({name, size, size, size * 3, static_cast<std::uint32_t>(position), 0x01});
      merged[name] = size;
      position += size;
    }
    finishArchive(f, position, rows);
  }
  // The merged table as the repack writes it, for the reference's compress.
  std::vector<TableRow> rows;
  std::uint32_t position = 46;
  for (const auto &[name, size] : merged) {
    rows.push_back({name, size, size, size * 3, position, 0x01});
    position += size;
  }
  const std::string table = tableBytes(rows);
  rows.clear();
  merged.clear();

  const std::string out = dir + "/small-repacked.grf", catOut = dir + "/cat.out", peak = dir + "/peak";
  std::vector<std::string> catArgs = {"/bin/cat"};
  catArgs.insert(catArgs.end(), inputs.begin(), inputs.end());
  std::vector<std::string> repackArgs = {self(), "--repack-child", peak, out};
  repackArgs.insert(repackArgs.end(), inputs.begin(), inputs.end());
  bench::Row row;
  row.name = "GRF repack of 200,000 small plain entries from 10 archives";
  row.maxRatio = 1.3;
  for (int r = 0; r < bench::runs(); ++r) {
    fs::remove(out);
    const ChildResult c = runChild(repackArgs, "", peak);
    row.ours.push_back(c.seconds);
    row.peakMib = std::max(row.peakMib, c.peakMib);
    fs::remove(catOut);
    double reference = runChild(catArgs, catOut).seconds;
    const double t = now();
    uLongf n = compressBound(table.size());
    std::vector<Bytef> packed(n);
    if (compress(packed.data(), &n, reinterpret_cast<const Bytef *>(table.data()), table.size()) != Z_OK)
      row.failed = true;
    reference += now() - t;
    row.ref.push_back(reference);
  }
  GrfError error;
  GrfArchive *back = grf_archive_open(out.c_str(), "rb", &error);
  if (!back || back->entry_count != 200000) row.failed = true;
  grf_archive_close(back);
  bench::printRow(row);
  fs::remove(out);
  fs::remove(catOut);
  for (const auto &i : inputs)
    fs::remove(i);
}

// An archive whose one entry holds 1 GiB of text-like content, deflated;
// the position and length of its stream go to AT and LENGTH.
void writeLargeEntryArchive(const std::string &path, std::uint64_t &at, std::uint64_t &length) {
  static const char *const words[] = {"sprite", "texture", "monster", "item",  "effect", "map",   "sound",
                                      "0x1f",   "palette", "wall",    "floor", "npc",    "quest", "\n"};
  std::string block;
  while (block.size() < (1u << 20)) {
    block += words[next() % 14];
    block += next() % 4 ? " " : std::to_string(next() % 100000) + " ";
  }
  block.resize(1u << 20);
  FILE *f = startArchive(path);
  z_stream z{};
  deflateInit(&z, 1);
  std::vector<std::uint8_t> packed(1u << 21);
  std::uint64_t stream = 0;
  for (int i = 0; i < 1024; ++i) {
    std::memcpy(&block[0], &i, sizeof i); // no two blocks the same
    z.next_in = reinterpret_cast<Bytef *>(&block[0]);
    z.avail_in = static_cast<uInt>(block.size());
    const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, flush);
      const std::size_t n = packed.size() - z.avail_out;
      std::fwrite(packed.data(), 1, n, f);
      stream += n;
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  const std::uint32_t aligned = static_cast<std::uint32_t>((stream + 7) / 8 * 8);
  std::fwrite("\0\0\0\0\0\0\0", 1, aligned - stream, f);
  finishArchive(f, 46 + aligned,
                {{"data\\large.bin", static_cast<std::uint32_t>(stream), aligned, 1u << 30, 46, 0x01}});
  at = 46;
  length = stream;
}

void benchExtract(const std::string &dir) {
  const std::string archive = dir + "/large-entry.grf", out = dir + "/large.bin", peak = dir + "/peak";
  std::uint64_t at = 0, length = 0;
  writeLargeEntryArchive(archive, at, length);
  bench::Row row;
  row.name = "GRF extraction of one 1 GiB entry";
  row.maxRatio = 1.1;
  row.maxPeakMib = 64;
  const std::vector<std::string> ours = {self(), "--extract-child", peak, archive, out};
  const std::vector<std::string> reference = {
      self(), "--inflate-child", peak, archive, std::to_string(at), std::to_string(length), out};
  for (int r = 0; r < bench::runs(); ++r) {
    fs::remove(out);
    const ChildResult c = runChild(ours, "", peak);
    row.ours.push_back(c.seconds);
    row.peakMib = std::max(row.peakMib, c.peakMib);
    if (fs::file_size(out) != (1u << 30)) row.failed = true;
    fs::remove(out);
    row.ref.push_back(runChild(reference, "", peak).seconds);
  }
  bench::printRow(row);
  fs::remove(out);
  fs::remove(archive);
}

void benchMerge(const std::string &dir) {
  const std::string plain = dir + "/merge-plain.grf", mixed = dir + "/merge-mixed.grf";
  writeArchive(plain, {1u << 30}, 0x01, "data\\plain");
  writeArchive(mixed, {256u << 20}, 0x03, "data\\mixed");
  const std::string out = dir + "/merged.grf", catOut = dir + "/cat.out", peak = dir + "/peak";
  bench::Row row;
  row.name = "GRF merge of a 1 GiB plain and a 256 MiB mixed entry";
  row.maxPeakMib = 64;
  for (int r = 0; r < bench::runs(); ++r) {
    fs::remove(out);
    const ChildResult c = runChild({self(), "--repack-child", peak, out, plain, mixed}, "", peak);
    row.ours.push_back(c.seconds);
    row.peakMib = std::max(row.peakMib, c.peakMib);
    fs::remove(catOut);
    row.ref.push_back(runChild({"/bin/cat", plain, mixed}, catOut).seconds);
  }
  bench::printRow(row);
  for (const auto &p : {out, catOut, plain, mixed})
    fs::remove(p);
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--repack-child") == 0) return repackChild(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "--extract-child") == 0) return extractChild(argv);
  if (argc == 7 && std::strcmp(argv[1], "--inflate-child") == 0) return inflateChild(argv);
  if (argc == 3 && std::strcmp(argv[1], "--table-child") == 0) return tableChild(argv);
  const std::string dir = argc > 1 ? argv[1] : "bench-grf-data";
  fs::create_directories(dir);
  if (wanted("open") || wanted("list")) {
    std::string table, packed;
    const std::string path = writeListArchive(dir, table, packed);
    if (wanted("open")) benchOpen(path, table, packed);
    table = std::string();
    packed = std::string();
    if (wanted("list")) benchList(dir, path);
    fs::remove(path);
  }
  if (wanted("small")) benchSmall(dir);
  if (wanted("extract")) benchExtract(dir);
  if (wanted("merge")) benchMerge(dir);
  if (wanted("decoding")) benchDecoding(dir);
  if (wanted("repack")) benchRepack(dir);
  return 0;
}
