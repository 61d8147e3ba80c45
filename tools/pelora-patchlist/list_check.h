#pragma once
// The checks of `pelora-patchlist check`: the launcher's own parse, then what
// the parse lets through but loses updates (a byte order mark, extensions
// that match nothing, misspelt kinds, text the path does not take, local
// names used twice or reserved) and, given the server's patch folder, that
// every patch is there, matches its checksum fields and reads to the end with
// the launcher's readers.
#include "app/variant.h"
#include "patch/patch_entry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace listcheck {

enum class Severity { Warning, Error };

struct Finding {
  unsigned line = 0; // 1-based; 0 for the list as a whole or another file
  Severity severity = Severity::Error;
  std::string text;
};

struct NumberedEntry {
  std::uint32_t number = 0;
  PatchEntry entry;
};

struct Options {
  Variant variant = Variant::Pelora;
  std::uint32_t stored = 0;
  std::optional<std::string> patchFolder; // the server's patch folder, when given
  // The web server's document root, when given: the list is looked for where
  // the launcher asks for it, the notice page must be there, and everything
  // served must be readable by the web server's worker (another user).
  std::optional<std::string> serverFolder;
  std::optional<std::string> listFile; // the list's own path, for the checks above
  // A full client as shipped to new players: its patcher.file and its skin.
  std::optional<std::string> clientFolder;
};

struct Report {
  std::vector<NumberedEntry> entries; // accepted, in list order
  std::vector<Finding> findings;      // ordered by line
  bool parsed = false;                // the launcher's parse succeeded
};

// Checks the list TEXT.
Report checkList(const std::string &text, const Options &options);

// The text with size= and sha256= brought up to date for every download line
// whose patch is in the patch folder (OPTIONS.patchFolder must be given)
// and, when an archive, reads to the end undamaged; the rest of every line
// is kept byte for byte. None when the list does not
// parse. UPDATED counts the lines changed.
std::optional<std::string> withChecksums(const std::string &text, const Options &options, unsigned &updated);

// Why the launcher cannot read the archive at PATH (RAR through libarchive,
// GRF through the reader), or empty when every entry reads to the end.
// EXTENSION is "rar", "grf" or "gpf".
std::string archiveReadFault(const std::string &path, const std::string &extension);

// The extension the launcher takes: the text after the first '.', lower case.
std::string launcherExtension(const std::string &localName);

} // namespace listcheck
