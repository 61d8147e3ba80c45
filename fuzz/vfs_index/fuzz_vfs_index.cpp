// Feeds arbitrary bytes to the stand-in VFS index reader, alone and as the
// index of a store in a scratch folder. Checks:
//  - an index read with a torn tail reads the same cut at its end, whole;
//  - a readable index followed by part of one more record reads the same,
//    with a torn tail (a killed append loses nothing);
//  - opening the store for changes (which finishes reclaims and cuts dead
//    bytes) leaves every file reading back as before.
// An input whose size is odd has its records' CRC fields set right first, so
// that the fuzzer reaches what lies behind the checksums.
#include "vfs/standin/standin_store.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using vfs_standin::IndexContents;
using vfs_standin::readIndex;

namespace {

std::map<std::string, std::string> byName(const IndexContents &c) {
  std::map<std::string, std::string> out;
  for (const auto &f : c.files)
    out[f.name] = std::to_string(f.archive) + ":" + std::to_string(f.offset) + ":" + std::to_string(f.size) + ":" +
                  std::to_string(f.crc);
  return out;
}

bool same(const IndexContents &a, const IndexContents &b) {
  return a.archives == b.archives && a.moves == b.moves && byName(a) == byName(b);
}

std::string framed(const std::string &payload) {
  std::string out;
  const std::uint32_t len = static_cast<std::uint32_t>(payload.size());
  const std::uint32_t crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef *>(payload.data()), static_cast<uInt>(payload.size())));
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>(len >> (8 * i)));
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>(crc >> (8 * i)));
  return out + payload;
}

const std::string &scratch() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/fuzz-vfs-index-XXXXXX";
    const char *made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder;
}

void writeFile(const std::string &path, const std::string &data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

// NAME -> bytes (or "unreadable") of every file of the store, or none.
bool readStore(const std::string &index, std::map<std::string, std::string> &out) {
  const auto store = vfs_standin::Store::open(index, false, nullptr);
  if (!store) return false;
  for (const auto &f : store->list()) {
    std::string data;
    out[f.name] = store->read(f.name, data, nullptr) ? data : "unreadable";
  }
  return true;
}

} // namespace

// Sets the CRC field of every record whose length fits in BYTES.
static void fixChecksums(std::string &bytes) {
  for (std::size_t pos = 8; pos + 8 <= bytes.size();) {
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i)
      len = (len << 8) | static_cast<unsigned char>(bytes[pos + i]);
    if (len == 0 || len > bytes.size() - pos - 8) break;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef *>(&bytes[pos + 8]), len));
    for (int i = 0; i < 4; ++i)
      bytes[pos + 4 + i] = static_cast<char>(crc >> (8 * i));
    pos += 8 + len;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (size % 2) fixChecksums(bytes);
  IndexContents c;
  if (!readIndex(bytes, c, nullptr)) return 0;
  if (c.end > bytes.size() || (!c.tornTail && c.end != bytes.size())) std::abort();
  for (const auto &f : c.files)
    if (f.archive >= c.archives.size()) std::abort();
  if (c.tornTail) {
    IndexContents whole;
    if (!readIndex(bytes.substr(0, c.end), whole, nullptr) || whole.tornTail || !same(c, whole)) std::abort();
  } else {
    // (A name of the input's own could hold bytes that read as records.)
    const std::string next = framed("R3DDATA\\STB\\LIST.STB");
    for (std::size_t cut : {std::size_t(1), std::size_t(7), next.size() / 2, next.size() - 1}) {
      IndexContents killed;
      if (!readIndex(bytes + next.substr(0, cut), killed, nullptr) || !killed.tornTail || !same(c, killed) ||
          killed.end != c.end)
        std::abort();
    }
  }

  // The same bytes as a store's index, beside archives of a fixed pattern.
  const std::string &folder = scratch();
  for (const auto &entry : fs::directory_iterator(folder))
    fs::remove_all(entry.path());
  const std::string index = folder + "/data.idx";
  writeFile(index, bytes);
  std::string pattern(8192, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>(i * 7 + i / 251);
  for (const std::string &archive : c.archives)
    writeFile(folder + "/" + archive, pattern);
  for (const auto &move : c.moves)
    if (size % 4 < 2) writeFile(folder + "/" + move.second, pattern.substr(size % 4096));
  std::map<std::string, std::string> before, after;
  if (!readStore(index, before)) return 0;
  { const auto writer = vfs_standin::Store::open(index, true, nullptr); }
  if (!readStore(index, after) || before != after) std::abort();
  return 0;
}
