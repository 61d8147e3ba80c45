#pragma once
// The GRF archive reader: a 46-byte header, the entries' stored data and an
// entry table (layout 1 for versions 0x100-0x103, a zlib-compressed layout 2
// for 0x200). Every operation takes an optional error record and reports
// failure by returning none or 0; none of them shows anything or ends the
// program. An archive is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

// The error record. CODE picks the message (grf_error_text); OPERATION names
// the failing operation or C library call; DETAIL is the zlib result for code 8.
struct GrfError {
  int code = 0;
  int source_line = 0;
  const char *source_file = "";
  const char *operation = "";
  std::intptr_t detail = 0;
  int saved_errno = 0; // errno at the failure, for the code 7 and zlib -1 texts
};

enum GrfErrorCode {
  GRF_OK = 0,
  GRF_BAD_ARGUMENTS = 1,
  GRF_NOT_AN_ARCHIVE = 2,
  GRF_CORRUPT = 3,
  GRF_BAD_VERSION = 4,
  GRF_NOT_FOUND = 5,
  GRF_BAD_INDEX = 6,
  GRF_LIBC = 7,
  GRF_ZLIB = 8,
  GRF_ZLIB_OTHER = 9,
  GRF_NO_DATA = 10,
  GRF_READ_ONLY = 11,
  GRF_NOT_IMPLEMENTED = 12,
};

// Entry flags.
constexpr std::uint8_t GRF_FLAG_FILE = 0x01;
constexpr std::uint8_t GRF_FLAG_MIXED = 0x02;
constexpr std::uint8_t GRF_FLAG_HEADER = 0x04;

struct GrfEntry {
  std::uint32_t aligned_size;
  std::uint32_t compressed_size;
  std::uint32_t real_size;
  std::uint32_t position; // absolute file offset of the stored bytes
  std::uint8_t flags;
  std::uint32_t name_hash; // grf_name_hash(name); 0 in a version 0x200 table of 64 entries or more
  const char *name;        // NUL-terminated, at most 255 bytes; kept in the archive's name pool
  std::uint8_t *data;      // content cached by grf_index_get, or none
};

struct GrfArchive {
  char *path;
  std::uint32_t file_size;
  std::uint32_t version;
  std::uint32_t entry_count;
  GrfEntry *entries;
  std::FILE *stream;
  std::uint8_t *raw_buffer; // handed out by the last grf_index_get_z
  std::size_t raw_capacity; // bytes allocated for raw_buffer, reused by the next call
  char *name_pool;          // every entry's name, NUL-terminated
  // Name -> index of the first entry of that name, built by the first lookup
  // in a large table so that a repack of many entries is not quadratic. Entry
  // names and hashes must not be changed once the archive is open.
  void *name_index;
};

// Opens PATH with the C library open MODE ("rb", "r+b") and reads its table.
GrfArchive *grf_archive_open(const char *path, const char *mode, GrfError *error);
// Releases everything the archive holds; accepts none.
void grf_archive_close(GrfArchive *archive);

bool grf_entry_is_directory(const GrfEntry &entry);
std::uint32_t grf_name_hash(const char *name);

// The first entry named exactly NAME (case matters), or none; its index goes
// to INDEX when given.
GrfEntry *grf_index_lookup(GrfArchive *archive, const char *name, std::uint32_t *index);

// The entry's stored bytes, decoded but still compressed: ALIGNED_SIZE bytes,
// owned by the archive and valid until the next call or the close. A
// directory entry, or one without a stream, gives none with code 10.
std::uint8_t *grf_index_get_z(GrfArchive *archive, std::uint32_t index, std::uint32_t *size, std::uint32_t *realSize,
                              GrfError *error);

// The entry's content with one zero byte after it, cached in the entry; a
// directory entry gives the text "<directory>" with size 12. The stored bytes
// read for it are released (raw_buffer is none afterwards).
const std::uint8_t *grf_index_get(GrfArchive *archive, std::uint32_t index, std::uint32_t *size, GrfError *error);

// Decodes and inflates the entry piece by piece (bounded memory, never the
// whole entry at once) and hands each piece of its content to SINK, in order.
// 1 on success; 0 with ERROR filled when the index is bad (6), the entry is a
// directory (10), its stored bytes cannot be read (3 when the file is short,
// 7), zlib refuses them (8: a damaged or truncated stream, or bytes stored in
// another encoding than the flags say, which fail the stream's header check
// or its checksum), the stream gives fewer or more bytes than the real size
// (3), or SINK returns false (7, with errno as SINK left it). An entry of real
// size 0 gives no piece and succeeds. The archive stays usable after a failure.
int grf_index_extract_to(GrfArchive *archive, std::uint32_t index,
                         const std::function<bool(const std::uint8_t *data, std::size_t size)> &sink, GrfError *error);

// Writes the entry's content to OUTPUT_PATH (backslashes become slashes; the
// folders must exist) through grf_index_extract_to, into a temporary file
// beside it that replaces OUTPUT_PATH only once the whole content is written;
// then drops the entry's cached data. 1 on success, 0 on every failure of
// grf_index_extract_to or of the file (7: "fopen", "fwrite", "fclose",
// "rename"), and OUTPUT_PATH is then left as it was. A device or pipe at
// OUTPUT_PATH (/dev/null, /dev/stdout) is written in place, never replaced.
int grf_index_extract(GrfArchive *archive, std::uint32_t index, const char *outputPath, GrfError *error);

// "operation: message" for the record, in one buffer shared by every call.
const char *grf_error_text(const GrfError &error);

// Fills in a record (no-op for none).
void grf_set_error(GrfError *error, int code, const char *operation, std::intptr_t detail, const char *file, int line);
