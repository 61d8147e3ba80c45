#include "grf/grf_archive.h"

#include "grf/grf_decode.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/random_seed.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define GRF_FAIL(error, code, operation, detail) grf_set_error(error, code, operation, detail, __FILE__, __LINE__)

namespace {

// Name -> first entry of that name: open addressing, at most half of the
// slots used, each slot an entry index + 1 (0: free) and 32 bits of the name's
// index hash. The index hash is seeded per process, so that a hostile table
// cannot be made of names that all land on one slot (the format's own name
// hash collides easily).
struct NameSlot {
  std::uint32_t entry;
  std::uint32_t tag;
};
struct NameIndex {
  NameSlot *slots;
  std::uint32_t mask;
};

std::uint64_t indexHash(const char *name, std::size_t n) {
  static const std::uint64_t seed = platform::unpredictableSeed();
  auto mix = [](std::uint64_t h) {
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
  };
  std::uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ull);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, name + i, 8);
    h = mix(h ^ w);
  }
  if (i < n) {
    std::uint64_t w = 0;
    std::memcpy(&w, name + i, n - i);
    h = mix(h ^ w);
  }
  h ^= h >> 29;
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}

void freeNameIndex(void *index) {
  if (!index) return;
  std::free(static_cast<NameIndex *>(index)->slots);
  std::free(index);
}

// The index of a large table, or none when there is no memory for it.
NameIndex *buildNameIndex(const GrfEntry *entries, std::uint32_t count) {
  std::uint32_t bits = 1;
  while (bits < 31 && (std::uint64_t{1} << bits) < std::uint64_t{count} * 2)
    ++bits;
  auto *index = static_cast<NameIndex *>(std::malloc(sizeof(NameIndex)));
  if (!index) return nullptr;
  index->slots = static_cast<NameSlot *>(std::calloc(std::size_t{1} << bits, sizeof(NameSlot)));
  if (!index->slots) {
    std::free(index);
    return nullptr;
  }
  index->mask = (1u << bits) - 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t h = indexHash(entries[i].name, std::strlen(entries[i].name));
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::uint32_t slot = static_cast<std::uint32_t>(h) & index->mask;; slot = (slot + 1) & index->mask) {
      NameSlot &held = index->slots[slot];
      if (held.entry == 0) {
        held = {i + 1, tag};
        break;
      }
      if (held.tag == tag && std::strcmp(entries[held.entry - 1].name, entries[i].name) == 0) break; // keeps the first
    }
  }
  return index;
}

// Below this many entries a scan is as quick as building an index.
constexpr std::uint32_t kIndexedLookupFrom = 64;

const char kMagic[] = "Master of Magic";
constexpr std::uint32_t kHeaderSize = 46;
// The four sizes that mark a directory entry written by some tools.
constexpr std::uint32_t kDirAligned = 0x714, kDirCompressed = 0x449, kDirReal = 0x55C, kDirPosition = 0x58A;
// The smallest rows: layout 1 is L + name field + 17 bytes, layout 2 a name
// terminator and 17 bytes.
constexpr std::uint64_t kMinRow1 = 21, kMinRow2 = 18;
// zlib never inflates more than about 1032 bytes from one input byte, so a
// table announced larger than that cannot be filled; the buffer is capped.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// Entries are read and inflated in pieces of this many bytes (a multiple of
// 8, the decoder's block).
constexpr std::size_t kStreamChunk = 256 * 1024;

// Each byte's value in the name hash: the byte as a signed number, a-z as A-Z.
struct HashValues {
  std::uint32_t value[256];
  HashValues() {
    for (int b = 0; b < 256; ++b) {
      signed char c = static_cast<signed char>(b);
      if (c >= 'a' && c <= 'z') c = static_cast<signed char>(c - 'a' + 'A');
      value[b] = static_cast<std::uint32_t>(static_cast<std::int32_t>(c));
    }
  }
};
const HashValues hashValues;

// hash = hash * 33 + value for each byte, eight or four bytes per step so
// that the multiplications do not wait for each other (a large table hashes
// every name).
std::uint32_t hashName(const char *name, std::size_t n) {
  const auto *p = reinterpret_cast<const std::uint8_t *>(name);
  const std::uint32_t *v = hashValues.value;
  constexpr std::uint32_t k1 = 33, k2 = k1 * 33, k3 = k2 * 33, k4 = k3 * 33, k5 = k4 * 33, k6 = k5 * 33, k7 = k6 * 33,
                          k8 = k7 * 33;
  std::uint32_t hash = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    hash = hash * k8 + (v[p[i]] * k7 + v[p[i + 1]] * k6 + v[p[i + 2]] * k5 + v[p[i + 3]] * k4) +
           (v[p[i + 4]] * k3 + v[p[i + 5]] * k2 + v[p[i + 6]] * k1 + v[p[i + 7]]);
  for (; i + 4 <= n; i += 4)
    hash = hash * (33u * 33 * 33 * 33) + v[p[i]] * (33u * 33 * 33) + v[p[i + 1]] * (33u * 33) + v[p[i + 2]] * 33u +
           v[p[i + 3]];
  for (; i < n; ++i)
    hash = hash * 33u + v[p[i]];
  return hash;
}

std::uint32_t readLe32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint8_t swapNibbles(std::uint8_t b) { return static_cast<std::uint8_t>((b << 4) | (b >> 4)); }

// Layout-1 archives mark every entry encoded: these four kinds of file keep
// only their start encoded, all others are mixed.
std::uint8_t layout1Encoding(const char *name) {
  const std::size_t n = std::strlen(name);
  if (n >= 4) {
    static const char *const headerOnly[] = {".gnd", ".gat", ".act", ".str"};
    for (const char *ext : headerOnly) {
      bool same = true;
      for (int i = 0; i < 4 && same; ++i) {
        char c = name[n - 4 + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == ext[i];
      }
      if (same) return GRF_FLAG_HEADER;
    }
  }
  return GRF_FLAG_MIXED;
}

// Reads exactly N bytes; a short read at end of file is SHORT_CODE, another
// failure code 7 with the same operation.
bool readExactly(std::FILE *f, void *buffer, std::size_t n, GrfError *error, int shortCode, const char *operation) {
  if (n == 0) return true;
  if (std::fread(buffer, 1, n, f) == n) return true;
  if (std::ferror(f))
    GRF_FAIL(error, GRF_LIBC, operation, 0);
  else
    GRF_FAIL(error, shortCode, operation, 0);
  return false;
}

// Asks for large pages for the whole pages of a big buffer about to be filled:
// a table of 200,000 entries otherwise costs thousands of page faults.
void preferLargePages(void *buffer, std::size_t length) { platform::preferLargePages(buffer, length); }

bool allocateEntries(GrfArchive *a, GrfError *error) {
  if (a->entry_count == 0) return true;
  a->entries = static_cast<GrfEntry *>(std::calloc(a->entry_count, sizeof(GrfEntry)));
  if (!a->entries) {
    GRF_FAIL(error, GRF_LIBC, "calloc", 0);
    return false;
  }
  preferLargePages(a->entries, std::size_t{a->entry_count} * sizeof(GrfEntry));
  return true;
}

// The data of a file entry must lie inside the file.
bool dataInsideFile(const GrfArchive *a, const GrfEntry &e) {
  return grf_entry_is_directory(e) || std::uint64_t{e.position} + e.aligned_size <= a->file_size;
}

bool GRF_readVer1_info(GrfArchive *a, std::uint64_t tableStart, GrfError *error) {
  const char *const op = "GRF_readVer1_info";
  if (a->version > 0x103) {
    GRF_FAIL(error, GRF_BAD_VERSION, op, 0);
    return false;
  }
  if (tableStart > a->file_size) {
    GRF_FAIL(error, GRF_CORRUPT, op, 0);
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(a->file_size - tableStart);
  if (a->entry_count > size / kMinRow1) {
    GRF_FAIL(error, GRF_CORRUPT, op, 0);
    return false;
  }
  std::uint8_t *table = static_cast<std::uint8_t *>(std::malloc(size ? size : 1));
  if (!table) {
    GRF_FAIL(error, GRF_LIBC, "malloc", 0);
    return false;
  }
  bool ok = readExactly(a->stream, table, size, error, GRF_CORRUPT, "fread") && allocateEntries(a, error);
  // Decoded names go to one pool that the archive keeps; the entries point
  // into it once it has its final size.
  std::string pool;
  std::vector<std::size_t> nameAt(ok ? a->entry_count : 0);
  std::size_t at = 0;
  for (std::uint32_t i = 0; ok && i < a->entry_count; ++i) {
    GrfEntry &e = a->entries[i];
    ok = false;
    if (size - at < 4) break;
    const std::uint32_t fieldLength = readLe32(table + at);
    const std::size_t field = at + 4;
    // The whole row must lie inside the table.
    if (std::uint64_t{field} + fieldLength + 17 > size) break;
    nameAt[i] = pool.size();
    if (a->version == 0x100) {
      const std::size_t room = size - field < 256 ? size - field : 256;
      const void *end = std::memchr(table + field, 0, room);
      if (!end) break; // 256 bytes or more, or running out of the table
      const std::size_t n = static_cast<const std::uint8_t *>(end) - (table + field);
      for (std::size_t k = 0; k < n; ++k)
        pool.push_back(static_cast<char>(swapNibbles(table[field + k])));
    } else {
      const std::uint32_t encoded = fieldLength - 6; // unsigned: an L below 6 is huge
      if (encoded >= 256) break;
      std::uint8_t swapped[256];
      for (std::uint32_t k = 0; k < encoded; ++k)
        swapped[k] = swapNibbles(table[field + 2 + k]);
      std::uint8_t decoded[256] = {0};
      grf_decode_name(swapped, decoded, encoded);
      // Only the bytes up to the first zero are the name.
      pool.append(reinterpret_cast<const char *>(decoded), strnlen(reinterpret_cast<const char *>(decoded), 255));
    }
    pool.push_back('\0');
    const char *name = pool.c_str() + nameAt[i];
    const std::uint8_t *rest = table + field + fieldLength;
    const std::uint32_t sumA = readLe32(rest), sumB = readLe32(rest + 4), real = readLe32(rest + 8);
    e.compressed_size = sumA - real - 715;
    e.aligned_size = sumB - 37579;
    e.real_size = real;
    e.flags = rest[12];
    e.position = readLe32(rest + 13) + kHeaderSize;
    e.name_hash = grf_name_hash(name);
    e.flags |= layout1Encoding(name);
    if (!dataInsideFile(a, e)) break;
    at = field + fieldLength + 17;
    ok = true;
  }
  std::free(table);
  if (ok && a->entry_count) {
    a->name_pool = static_cast<char *>(std::malloc(pool.size()));
    if (!a->name_pool) {
      GRF_FAIL(error, GRF_LIBC, "malloc", 0);
      return false;
    }
    std::memcpy(a->name_pool, pool.data(), pool.size());
    for (std::uint32_t i = 0; i < a->entry_count; ++i)
      a->entries[i].name = a->name_pool + nameAt[i];
  }
  if (!ok && error->code == GRF_OK) GRF_FAIL(error, GRF_CORRUPT, op, 0);
  return ok;
}

bool GRF_readVer2_info(GrfArchive *a, std::uint64_t tableStart, GrfError *error) {
  const char *const op = "GRF_readVer2_info";
  if (a->version != 0x200) {
    GRF_FAIL(error, GRF_BAD_VERSION, op, 0);
    return false;
  }
  std::uint8_t sizes[8];
  if (!readExactly(a->stream, sizes, 8, error, GRF_CORRUPT, op)) return false;
  const std::uint32_t compressedSize = readLe32(sizes), tableSize = readLe32(sizes + 4);
  if (tableStart + 8 + compressedSize > a->file_size) {
    GRF_FAIL(error, GRF_CORRUPT, op, 0);
    return false;
  }
  if (tableSize == 0) {
    // An empty table holds no entries; a count above 0 would have none to describe.
    if (a->entry_count == 0) return true;
    GRF_FAIL(error, GRF_CORRUPT, op, 0);
    return false;
  }
  std::uint8_t *compressed = static_cast<std::uint8_t *>(std::malloc(compressedSize ? compressedSize : 1));
  if (!compressed) {
    GRF_FAIL(error, GRF_LIBC, "malloc", 0);
    return false;
  }
  if (!readExactly(a->stream, compressed, compressedSize, error, GRF_CORRUPT, op)) {
    std::free(compressed);
    return false;
  }
  std::uint64_t room = tableSize;
  const std::uint64_t most = std::uint64_t{compressedSize} * kMaxInflateRatio + 1024;
  if (room > most) room = most;
  std::uint8_t *table = static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(room)));
  if (table) preferLargePages(table, static_cast<std::size_t>(room));
  if (!table) {
    std::free(compressed);
    GRF_FAIL(error, GRF_LIBC, "malloc", 0);
    return false;
  }
  uLongf length = static_cast<uLongf>(room);
  const int z = uncompress(table, &length, compressed, compressedSize);
  std::free(compressed);
  if (z != Z_OK) {
    const int saved = errno;
    std::free(table);
    GRF_FAIL(error, GRF_ZLIB, "uncompress", z);
    if (error) error->saved_errno = saved;
    return false;
  }
  const std::size_t size = length; // may fall short of the announced size
  bool ok = a->entry_count <= size / kMinRow2 && allocateEntries(a, error);
  std::size_t at = 0;
  const bool hashed = a->entry_count < kIndexedLookupFrom;
  for (std::uint32_t i = 0; ok && i < a->entry_count; ++i) {
    GrfEntry &e = a->entries[i];
    ok = false;
    const std::size_t room2 = size - at < 256 ? size - at : 256;
    const void *end = std::memchr(table + at, 0, room2);
    if (!end) break; // no terminator inside the table, or 256 bytes or more
    const std::size_t n = static_cast<const std::uint8_t *>(end) - (table + at);
    if (n + 1 >= 256 || size - at < n + 18) break;
    e.name = reinterpret_cast<const char *>(table + at); // the table is kept as the names' pool
    const std::uint8_t *rest = table + at + n + 1;
    e.compressed_size = readLe32(rest);
    e.aligned_size = readLe32(rest + 4);
    e.real_size = readLe32(rest + 8);
    e.flags = rest[12];
    e.position = readLe32(rest + 13) + kHeaderSize;
    // A large table is looked up through its name index, which hashes the
    // names itself: a listing of one does not pay for hashes it never uses.
    e.name_hash = hashed ? hashName(e.name, n) : 0;
    if (!dataInsideFile(a, e)) break;
    at += n + 18;
    ok = true;
  }
  if (ok)
    a->name_pool = reinterpret_cast<char *>(table);
  else
    std::free(table);
  if (!ok && error->code == GRF_OK) GRF_FAIL(error, GRF_CORRUPT, op, 0);
  return ok;
}

} // namespace

void grf_set_error(GrfError *error, int code, const char *operation, std::intptr_t detail, const char *file, int line) {
  if (!error) return;
  error->code = code;
  error->operation = operation;
  error->detail = detail;
  error->source_file = file;
  error->source_line = line;
  error->saved_errno = errno;
}

std::uint32_t grf_name_hash(const char *name) { return hashName(name, std::strlen(name)); }

bool grf_entry_is_directory(const GrfEntry &e) {
  if (!(e.flags & GRF_FLAG_FILE)) return true;
  return e.aligned_size == kDirAligned && e.compressed_size == kDirCompressed && e.real_size == kDirReal &&
         e.position == kDirPosition;
}

void grf_archive_close(GrfArchive *a) {
  if (!a) return;
  if (a->entries) {
    for (std::uint32_t i = 0; i < a->entry_count; ++i)
      std::free(a->entries[i].data);
    std::free(a->entries);
  }
  freeNameIndex(a->name_index);
  std::free(a->name_pool);
  std::free(a->raw_buffer);
  std::free(a->path);
  if (a->stream) std::fclose(a->stream);
  std::free(a);
}

GrfArchive *grf_archive_open(const char *path, const char *mode, GrfError *callerError) {
  // The table readers tell their own failures from success by the record's
  // code, so they work on a fresh record that is copied out at the end.
  GrfError local;
  GrfError *const error = &local;
  struct CopyOut {
    GrfError &from;
    GrfError *to;
    ~CopyOut() {
      if (to) *to = from;
    }
  } copyOut{local, callerError};
  const char *const op = "grf_callback_open";
  if (!path || !mode) {
    GRF_FAIL(error, GRF_BAD_ARGUMENTS, op, 0);
    return nullptr;
  }
  GrfArchive *a = static_cast<GrfArchive *>(std::calloc(1, sizeof(GrfArchive)));
  if (a) a->path = strdup(path);
  if (!a || !a->path) {
    GRF_FAIL(error, GRF_LIBC, "malloc", 0);
    grf_archive_close(a);
    return nullptr;
  }
  a->stream = platform::openStream(path, mode);
  if (!a->stream) {
    GRF_FAIL(error, GRF_LIBC, "fopen", 0);
    grf_archive_close(a);
    return nullptr;
  }
  std::uint8_t header[kHeaderSize];
  if (!readExactly(a->stream, header, kHeaderSize, error, GRF_NOT_AN_ARCHIVE, "fread")) {
    if (error && error->code == GRF_NOT_AN_ARCHIVE) error->operation = op;
    grf_archive_close(a);
    return nullptr;
  }
  bool ok = std::memcmp(header, kMagic, 15) == 0;
  if (!ok) GRF_FAIL(error, GRF_NOT_AN_ARCHIVE, op, 0);
  if (ok) {
    // Two marker forms: the sequence 0x00 .. 0x0E, or fifteen zero bytes.
    const bool sequence = header[16] == 0x01;
    for (int i = 0; i < 15 && ok; ++i)
      ok = header[15 + i] == (sequence ? i : 0);
    if (!ok) GRF_FAIL(error, GRF_CORRUPT, op, 0);
  }
  if (!ok) {
    grf_archive_close(a);
    return nullptr;
  }
  const std::uint64_t tableStart = std::uint64_t{readLe32(header + 30)} + kHeaderSize;
  a->version = readLe32(header + 42);
  a->entry_count = readLe32(header + 38) - readLe32(header + 34) - 7;

  const std::optional<std::uint64_t> end = platform::streamSize(a->stream);
  if (!end) {
    GRF_FAIL(error, GRF_LIBC, "fseek", 0);
    grf_archive_close(a);
    return nullptr;
  }
  if (*end > 0xFFFFFFFFu) { // positions are 32-bit
    GRF_FAIL(error, GRF_CORRUPT, op, 0);
    grf_archive_close(a);
    return nullptr;
  }
  a->file_size = static_cast<std::uint32_t>(*end);
  if (!platform::seekStream(a->stream, tableStart)) {
    GRF_FAIL(error, GRF_LIBC, "fseek", 0);
    grf_archive_close(a);
    return nullptr;
  }
  switch (a->version & 0xFF00) {
  case 0x100:
    ok = GRF_readVer1_info(a, tableStart, error);
    break;
  case 0x200:
    ok = GRF_readVer2_info(a, tableStart, error);
    break;
  default:
    GRF_FAIL(error, GRF_BAD_VERSION, op, 0);
    ok = false;
  }
  if (!ok) {
    grf_archive_close(a);
    return nullptr;
  }
  GRF_FAIL(error, GRF_OK, op, 0);
  return a;
}

GrfEntry *grf_index_lookup(GrfArchive *a, const char *name, std::uint32_t *index) {
  if (!a || !name) return nullptr;
  // Entry names are at most 255 bytes: a longer NAME matches none.
  const std::size_t length = strnlen(name, 256);
  if (a->entry_count >= kIndexedLookupFrom && !a->name_index)
    a->name_index = buildNameIndex(a->entries, a->entry_count);
  if (const NameIndex *names = static_cast<const NameIndex *>(a->name_index)) {
    const std::uint64_t h = indexHash(name, length);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::uint32_t slot = static_cast<std::uint32_t>(h) & names->mask;; slot = (slot + 1) & names->mask) {
      const NameSlot &held = names->slots[slot];
      if (held.entry == 0) return nullptr;
      GrfEntry &e = a->entries[held.entry - 1];
      if (held.tag == tag && std::strncmp(e.name, name, 256) == 0) {
        if (index) *index = held.entry - 1;
        return &e;
      }
    }
  }
  // A small table, or no memory for an index: a scan in table order (the
  // hashes of a large version 0x200 table were never computed).
  const std::uint32_t hash = hashName(name, length);
  const bool hashed = a->entry_count < kIndexedLookupFrom || (a->version & 0xFF00) != 0x200;
  for (std::uint32_t i = 0; i < a->entry_count; ++i) {
    GrfEntry &e = a->entries[i];
    if ((!hashed || e.name_hash == hash) && std::strncmp(e.name, name, 256) == 0) {
      if (index) *index = i;
      return &e;
    }
  }
  return nullptr;
}

std::uint8_t *grf_index_get_z(GrfArchive *a, std::uint32_t index, std::uint32_t *size, std::uint32_t *realSize,
                              GrfError *error) {
  const char *const op = "grf_index_get_z";
  if (!a) {
    GRF_FAIL(error, GRF_BAD_ARGUMENTS, op, 0);
    return nullptr;
  }
  if (index >= a->entry_count) {
    GRF_FAIL(error, GRF_BAD_INDEX, op, 0);
    return nullptr;
  }
  const GrfEntry &e = a->entries[index];
  // A directory entry carries no data, whatever its sizes say.
  if (e.compressed_size == 0 || grf_entry_is_directory(e)) {
    GRF_FAIL(error, GRF_NO_DATA, op, 0);
    return nullptr;
  }
  const std::size_t n = e.aligned_size;
  // The buffer of the previous call is reused when it is large enough (it is
  // valid only until this call anyway); the bytes are decoded in place.
  std::uint8_t *result = a->raw_buffer;
  const bool fresh =
      !result || a->raw_capacity < n || a->raw_capacity / 2 > n; // no large buffer kept for small entries
  if (fresh) result = static_cast<std::uint8_t *>(std::malloc(n ? n : 1));
  if (!result) {
    GRF_FAIL(error, GRF_LIBC, "malloc", 0);
    return nullptr;
  }
  if (!platform::seekStream(a->stream, e.position)) {
    GRF_FAIL(error, GRF_LIBC, "fseek", 0);
  } else if (readExactly(a->stream, result, n, error, GRF_CORRUPT, "grf_index_get")) {
    grf_decode_data(result, result, n, e.flags, e.compressed_size);
    if (size) *size = e.aligned_size;
    if (realSize) *realSize = e.real_size;
    if (fresh) {
      std::free(a->raw_buffer);
      a->raw_buffer = result;
      a->raw_capacity = n ? n : 1;
    }
    return result;
  }
  if (fresh) std::free(result);
  return nullptr;
}

const std::uint8_t *grf_index_get(GrfArchive *a, std::uint32_t index, std::uint32_t *size, GrfError *error) {
  static const std::uint8_t kDirectoryText[] = "<directory>";
  const char *const op = "grf_index_get";
  if (!a) {
    GRF_FAIL(error, GRF_BAD_ARGUMENTS, op, 0);
    return nullptr;
  }
  if (index >= a->entry_count) {
    GRF_FAIL(error, GRF_BAD_INDEX, op, 0);
    return nullptr;
  }
  GrfEntry &e = a->entries[index];
  if (grf_entry_is_directory(e)) {
    if (size) *size = sizeof kDirectoryText;
    return kDirectoryText;
  }
  if (e.real_size == 0) {
    GRF_FAIL(error, GRF_NO_DATA, op, 0);
    if (size) *size = 0;
    return nullptr;
  }
  if (e.data) {
    if (size) *size = e.real_size;
    return e.data;
  }
  std::uint32_t storedSize = 0;
  const std::uint8_t *stored = grf_index_get_z(a, index, &storedSize, nullptr, error);
  if (!stored) return nullptr;
  // The size comes from the table; no stream of STORED_SIZE bytes inflates to
  // more than about 1032 times that, so the buffer never needs to be larger.
  std::uint64_t room = e.real_size;
  const std::uint64_t most = std::uint64_t{storedSize} * kMaxInflateRatio + 1024;
  if (room > most) room = most;
  e.data = static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(room) + 1));
  if (!e.data) {
    GRF_FAIL(error, GRF_LIBC, "malloc", 0);
    return nullptr;
  }
  GRF_FAIL(error, GRF_OK, op, 0);
  uLongf produced = static_cast<uLongf>(room);
  const int z = uncompress(e.data, &produced, stored, storedSize);
  // The stored bytes are not needed once inflated: the archive keeps no
  // buffer as large as its last entry.
  const int savedErrno = errno;
  std::free(a->raw_buffer);
  a->raw_buffer = nullptr;
  a->raw_capacity = 0;
  errno = savedErrno;
  if (z == Z_DATA_ERROR) {
    // Damaged data: what was produced is kept and the error is reported.
    GRF_FAIL(error, GRF_ZLIB, "uncompress", z);
  } else if (z != Z_OK) {
    const int saved = errno;
    std::free(e.data);
    e.data = nullptr;
    GRF_FAIL(error, GRF_ZLIB, "uncompress", z);
    if (error) error->saved_errno = saved;
    return nullptr;
  }
  e.data[produced] = 0;
  e.real_size = static_cast<std::uint32_t>(produced);
  if (size) *size = e.real_size;
  return e.data;
}

int grf_index_extract_to(GrfArchive *a, std::uint32_t index,
                         const std::function<bool(const std::uint8_t *data, std::size_t size)> &sink, GrfError *error) {
  const char *const op = "grf_index_extract";
  if (!a || !sink) {
    GRF_FAIL(error, GRF_BAD_ARGUMENTS, op, 0);
    return 0;
  }
  if (index >= a->entry_count) {
    GRF_FAIL(error, GRF_BAD_INDEX, op, 0);
    return 0;
  }
  const GrfEntry &e = a->entries[index];
  if (grf_entry_is_directory(e)) {
    GRF_FAIL(error, GRF_NO_DATA, op, 0); // a directory has no content
    return 0;
  }
  if (e.real_size == 0) return 1; // the table says empty: nothing to inflate
  if (e.compressed_size == 0 || e.aligned_size == 0) {
    GRF_FAIL(error, GRF_CORRUPT, op, 0); // content announced, but no stream stored
    return 0;
  }
  // Input pieces are whole blocks for the decoder (kStreamChunk is a multiple
  // of 8); neither buffer is larger than the entry needs.
  const std::size_t inCap = e.aligned_size < kStreamChunk ? e.aligned_size : kStreamChunk;
  const std::size_t outCap = e.real_size < kStreamChunk ? e.real_size : kStreamChunk;
  std::uint8_t *in = static_cast<std::uint8_t *>(std::malloc(inCap));
  std::uint8_t *out = static_cast<std::uint8_t *>(std::malloc(outCap));
  z_stream z{};
  int zr = Z_OK;
  bool zlibReady = false, ok = false;
  if (!in || !out) {
    GRF_FAIL(error, GRF_LIBC, "malloc", 0);
  } else if ((zr = inflateInit(&z)) != Z_OK) {
    GRF_FAIL(error, GRF_ZLIB, "inflateInit", zr);
  } else {
    zlibReady = true;
    GrfStreamDecoder decoder(e.flags, e.compressed_size);
    std::uint64_t readAt = e.position, produced = 0;
    std::uint32_t left = e.aligned_size;
    bool ended = false, failed = false;
    while (!ended && !failed && left > 0) {
      const std::size_t n = left < inCap ? left : inCap;
      const std::int64_t r = platform::readAtStream(a->stream, in, n, readAt);
      const std::size_t got = r < 0 ? 0 : static_cast<std::size_t>(r);
      if (got < n) {
        if (r < 0)
          GRF_FAIL(error, GRF_LIBC, "fread", 0);
        else
          GRF_FAIL(error, GRF_CORRUPT, op, 0); // the file is shorter than its table says
        failed = true;
        break;
      }
      decoder.decode(in, n);
      readAt += n;
      left -= static_cast<std::uint32_t>(n);
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
      // Inflate while input is left, or while the output room was filled
      // (zlib may hold more output).
      do {
        z.next_out = out;
        z.avail_out = static_cast<uInt>(outCap);
        zr = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = outCap - z.avail_out;
        if (made) {
          if (produced + made > e.real_size) {
            GRF_FAIL(error, GRF_CORRUPT, op, 0); // the stream is longer than the real size
            failed = true;
            break;
          }
          produced += made;
          if (!sink(out, made)) {
            GRF_FAIL(error, GRF_LIBC, op, 0); // keeps the sink's errno
            failed = true;
            break;
          }
        }
        if (zr == Z_STREAM_END) {
          ended = true;
          break;
        }
        if (zr == Z_BUF_ERROR) break; // no progress: more input needed
        if (zr != Z_OK) {
          const int saved = errno;
          GRF_FAIL(error, GRF_ZLIB, "inflate", zr == Z_NEED_DICT ? Z_DATA_ERROR : zr);
          if (error) error->saved_errno = saved;
          failed = true;
          break;
        }
      } while (z.avail_in > 0 || z.avail_out == 0);
    }
    if (!failed && !ended) {
      GRF_FAIL(error, GRF_ZLIB, "inflate", Z_DATA_ERROR); // the stored bytes end inside the stream
    } else if (!failed && produced < e.real_size) {
      GRF_FAIL(error, GRF_CORRUPT, op, 0); // the stream is shorter than the real size
    } else if (!failed) {
      ok = true;
    }
  }
  const int saved = errno;
  if (zlibReady) inflateEnd(&z);
  std::free(in);
  std::free(out);
  errno = saved;
  return ok ? 1 : 0;
}

int grf_index_extract(GrfArchive *a, std::uint32_t index, const char *outputPath, GrfError *error) {
  const char *const op = "grf_index_extract";
  if (!outputPath || !a) {
    GRF_FAIL(error, GRF_BAD_ARGUMENTS, op, 0);
    return 0;
  }
  if (index >= a->entry_count) {
    GRF_FAIL(error, GRF_BAD_INDEX, op, 0);
    return 0;
  }
  if (grf_entry_is_directory(a->entries[index])) {
    GRF_FAIL(error, GRF_NO_DATA, op, 0); // a directory has no content to write
    return 0;
  }
  std::string path(outputPath);
  for (char &c : path)
    if (c == '\\') c = '/';
  auto dropData = [&] {
    std::free(a->entries[index].data);
    a->entries[index].data = nullptr;
  };
  // The content goes to a new file beside the target, which replaces the
  // target once it is complete: a failure or a kill never leaves the target
  // half-written or gone.
  // A target that is a device or a pipe (/dev/null, /dev/stdout) is written
  // in place: renaming a file onto it would replace the device itself.
  const bool inPlace = platform::isSpecialFile(path);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  static unsigned counter = 0;
  std::string temp;
  platform::File file = inPlace ? platform::File::openForWriting(path) : platform::File();
  for (int attempt = 0; !inPlace && attempt < 100 && !file.valid(); ++attempt) {
    temp = folder + ".pelora-extract-" + std::to_string(platform::processId()) + "-" + std::to_string(++counter);
    file = platform::File::create(temp, true);
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) {
    dropData();
    GRF_FAIL(error, GRF_LIBC, "fopen", 0);
    return 0;
  }
  bool writeFailed = false;
  int writeErrno = 0;
  const auto toFile = [&](const std::uint8_t *data, std::size_t size) {
    if (file.write(data, size)) return true;
    writeFailed = true;
    writeErrno = errno;
    return false;
  };
  bool ok = grf_index_extract_to(a, index, toFile, error) == 1;
  if (!ok && writeFailed) {
    errno = writeErrno;
    GRF_FAIL(error, GRF_LIBC, "fwrite", 0);
  }
  if (!file.close() && ok) {
    ok = false;
    GRF_FAIL(error, GRF_LIBC, "fclose", 0);
  }
  if (ok && !inPlace && !platform::renamePath(temp, path)) {
    ok = false;
    GRF_FAIL(error, GRF_LIBC, "rename", 0);
  }
  if (!ok && !inPlace) {
    const int saved = errno;
    platform::deletePath(temp);
    errno = saved;
  }
  dropData();
  return ok ? 1 : 0;
}

const char *grf_error_text(const GrfError &error) {
  static char buffer[4096];
  std::string message;
  switch (error.code) {
  case GRF_OK:
    message = "Success.";
    break;
  case GRF_BAD_ARGUMENTS:
    message = "Bad arguments passed to function.";
    break;
  case GRF_NOT_AN_ARCHIVE:
    message = "Not a valid archive.";
    break;
  case GRF_CORRUPT:
    message = "The archive appears to be corrupted.";
    break;
  case GRF_BAD_VERSION:
    message = "Archives of this version is not supported.";
    break;
  case GRF_NOT_FOUND:
    message = "File not found inside archive.";
    break;
  case GRF_BAD_INDEX:
    message = "Invalid index.";
    break;
  case GRF_LIBC:
    message = std::strerror(error.saved_errno);
    break;
  case GRF_ZLIB:
    switch (error.detail) {
    case Z_OK:
      message = "zlib success.";
      break;
    case Z_STREAM_END:
      message = "zlib end of stream.";
      break;
    case Z_ERRNO:
      message = std::strerror(error.saved_errno);
      break;
    case Z_STREAM_ERROR:
      message = "zlib stream error.";
      break;
    case Z_DATA_ERROR:
      message = "zlib data error.";
      break;
    case Z_MEM_ERROR:
      message = "zlib memory error.";
      break;
    case Z_BUF_ERROR:
      message = "zlib buffer error.";
      break;
    case Z_VERSION_ERROR:
      message = "zlib version error.";
      break;
    default:
      message = "zlib unknown error.";
    }
    break;
  case GRF_ZLIB_OTHER:
    message = "Error in zlib.";
    break;
  case GRF_READ_ONLY:
    message = "Bad mode: tried to modify in read-only mode.";
    break;
  case GRF_NOT_IMPLEMENTED:
    message = "This feature is not implemented.";
    break;
  default:
    message = "Unknown error.";
  }
  std::snprintf(buffer, sizeof buffer, "%s: %s", error.operation ? error.operation : "", message.c_str());
  return buffer;
}
