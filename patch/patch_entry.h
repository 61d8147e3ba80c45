#pragma once
// One entry of a patch run's work list and its kind.
#include <cstdint>
#include <optional>
#include <string>

enum class PatchKind : std::int32_t {
  Fld = 0,        // download; unpack into the game folder
  Grf = 1,        // download; merge into the main archive, or RAR into the VFS archive
  Vfs = 2,        // download; unpack a RAR archive into the VFS archive
  FldDelete = 8,  // delete a file or folder below the game folder
  GrfDelete = 9,  // drop a name from the merged entries
  VfsDelete = 10, // remove a file from the VFS archive
};

struct PatchEntry {
  // Download kinds: the local file name (the list path after its last '/').
  // Instruction kinds: the whole list path without its trailing '*'.
  std::string path;
  PatchKind kind;
  // Optional list fields after the path ("size=N sha256=HEX"): the patch's
  // size in bytes, and its SHA-256 as 64 lowercase hex digits ("" when none).
  std::optional<std::uint64_t> size{};
  std::string sha256{};
  // The path as written in the list (without a trailing '*'), and the entry's
  // 1-based line in the list.
  std::string listPath{};
  unsigned line = 0;
};

// "Fld", "Grf", "Vfs", "FldDelete", "GrfDelete", "VfsDelete".
const char *patchKindName(PatchKind kind);

// True for the kinds that name a file to download (Fld, Grf, Vfs).
inline bool isDownloadKind(PatchKind kind) { return static_cast<std::int32_t>(kind) < 8; }
