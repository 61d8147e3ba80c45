// pelora-grf: the operators' tool for GRF archives, built on the launcher's
// own reader and repack writer: list an archive, extract it, merge patch
// archives the way a patch run does, and pack a folder into a new archive.
#include "app/front_end.h"
#include "app/null_front_end.h"
#include "grf/grf_archive.h"
#include "grf/grf_merge_set.h"
#include "grf/grf_repack.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/win_path.h"
#include "tools/common/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const kUsage =
    "Usage: pelora-grf list [--json] ARCHIVE\n"
    "       pelora-grf extract ARCHIVE DIR\n"
    "       pelora-grf merge OUT ARCHIVE...\n"
    "       pelora-grf pack DIR OUT\n"
    "\n"
    "list     prints the archive's version and one line per entry:\n"
    "           flags <TAB> compressed size <TAB> aligned size <TAB> real size <TAB> position <TAB> name\n"
    "         with --json one object {\"version\", \"entries\": [{\"name\", \"flags\", \"compressed_size\",\n"
    "         \"aligned_size\", \"real_size\", \"position\"}]}, each name byte as the character of that number.\n"
    "extract  writes every entry below DIR as the launcher does (backslashes are folders); names\n"
    "         that are absolute or climb out of DIR are refused.\n"
    "merge    merges the archives in order, later names replacing earlier ones, and writes OUT\n"
    "         (version 0x200) as a patch run's repack does.\n"
    "pack     writes every file below DIR into OUT (version 0x200), named by its path below DIR\n"
    "         with backslashes.\n"
    "\n"
    "  -h, --help  this text\n"
    "  --version   the version of the build\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  failed (the reason is on standard error)\n"
    "  2  bad usage\n";

// Reports go to standard error; the status text is not shown.
NullFrontEnd::Options toolFrontEnd() {
  NullFrontEnd::Options options;
  options.boxes = stderr;
  options.boxPrefix = "pelora-grf: ";
  // An end requested through the front end leaves the process with status 1, whatever number is
  // passed in.
  options.onEnd = [](int) { std::exit(1); };
  return options;
}

// "pelora-grf: cannot read PATH: REASON", the system's reason when the file
// itself could not be opened or read, else the reader's record text.
int grfFailure(const GrfError &error, const std::string &path) {
  const std::string text = error.code == GRF_LIBC && error.saved_errno != 0
                               ? cli::cannot("read", path, error.saved_errno)
                               : "cannot read " + path + ": " + grf_error_text(error);
  std::fprintf(stderr, "pelora-grf: %s\n", text.c_str());
  return 1;
}

// Output gathered in a large buffer and written to the standard output when full: a
// table of 200,000 entries is about 14 MiB of text, and formatting it with
// printf took longer than reading the archive.
class Output {
public:
  // There is no destructor that writes the rest, so the user must call flush() at the end or lose
  // up to 256 KiB of output.
  Output() { buffer_.reset(new char[kSize]); }
  // False when a write failed (errno set); later calls do nothing.
  bool ok() const { return ok_; }

  // Text longer than the free room is copied in pieces: with 4 bytes free, a text of 10 puts in 4,
  // flushes, and puts in the other 6.
  void text(const char *s, std::size_t n) {
    while (n > 0) {
      if (used_ == kSize) flush();
      const std::size_t take = n < kSize - used_ ? n : kSize - used_;
      std::memcpy(buffer_.get() + used_, s, take);
      used_ += take;
      s += take;
      n -= take;
    }
  }
  void text(const char *s) { text(s, std::strlen(s)); }
  void character(char c) {
    if (used_ == kSize) flush();
    buffer_[used_++] = c;
  }
  void number(std::uint32_t v) {
    // The largest 32-bit value, 4294967295, has 10 digits. They come out lowest first and are
    // copied backwards; the do loop makes 0 print as one digit.
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    // Making room for the longest number once spares the copy loop a check for each digit.
    if (kSize - used_ < 10) flush();
    while (n > 0)
      buffer_[used_++] = digits[--n];
  }
  void hexByte(std::uint8_t v) {
    static const char kHex[] = "0123456789ABCDEF";
    // There is no terminating zero, so the length is passed along; 3 gives "0x03".
    char h[4] = {'0', 'x', kHex[v >> 4], kHex[v & 15]};
    text(h, 4);
  }

  bool flush() {
    if (ok_ && used_ > 0 && (std::fwrite(buffer_.get(), 1, used_, stdout) != used_ || std::fflush(stdout) != 0)) {
      // A short write may leave errno at 0, which would make the caller report success as the
      // reason.
      if (errno == 0) errno = EIO;
      ok_ = false;
    }
    // The buffer is emptied even after a failure: callers go on filling it, and without the reset
    // text() would find no room and loop forever.
    used_ = 0;
    return ok_;
  }

private:
  static constexpr std::size_t kSize = 256u << 10;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Each byte of a name as the character of the same number, JSON-escaped.
void jsonString(Output &out, const char *bytes) {
  out.character('"');
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes); *p; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out.character('\\');
      out.character(static_cast<char>(c));
    } else if (c < 0x20) {
      // Six characters and the terminator fit in the 8 bytes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out.text(escape);
    } else if (c < 0x80) {
      out.character(static_cast<char>(c));
    } else {
      // Numbers from 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9. The name's own
      // encoding is not interpreted, so a reader gets the original bytes back from the character
      // numbers.
      out.character(static_cast<char>(0xC0 | (c >> 6)));
      out.character(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  out.character('"');
}

int list(const std::string &path, bool json) {
  GrfError error;
  GrfArchive *archive = grf_archive_open(path.c_str(), "rb", &error);
  if (!archive) return grfFailure(error, path);
  std::fflush(stdout); // nothing goes through stdio below; keep the order anyway
  Output out;
  if (json) {
    out.text("{\"version\": ");
    out.number(archive->version);
    out.text(", \"entries\": [");
    for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
      const GrfEntry &e = archive->entries[i];
      // The comma goes before every entry but the first, so none trails after the last; an archive
      // without entries gives "entries": [].
      out.text(i ? ",\n  {\"name\": " : "\n  {\"name\": ");
      jsonString(out, e.name);
      out.text(", \"flags\": ");
      out.number(e.flags);
      out.text(", \"compressed_size\": ");
      out.number(e.compressed_size);
      out.text(", \"aligned_size\": ");
      out.number(e.aligned_size);
      out.text(", \"real_size\": ");
      out.number(e.real_size);
      out.text(", \"position\": ");
      out.number(e.position);
      out.character('}');
    }
    out.text(archive->entry_count ? "\n]}\n" : "]}\n");
  } else {
    char head[64];
    std::snprintf(head, sizeof head, "version 0x%X, %u entries\n", archive->version, archive->entry_count);
    out.text(head);
    for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
      const GrfEntry &e = archive->entries[i];
      out.hexByte(e.flags);
      out.character('\t');
      out.number(e.compressed_size);
      out.character('\t');
      out.number(e.aligned_size);
      out.character('\t');
      out.number(e.real_size);
      out.character('\t');
      out.number(e.position);
      out.character('\t');
      out.text(e.name);
      out.character('\n');
    }
  }
  grf_archive_close(archive);
  // Sends what is still buffered, and also reports a write that failed earlier, since ok_ never
  // goes back to true.
  if (!out.flush()) {
    std::fprintf(stderr, "pelora-grf: cannot write the list: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int extract(const std::string &path, const std::string &dir) {
  GrfError error;
  GrfArchive *archive = grf_archive_open(path.c_str(), "rb", &error);
  if (!archive) return grfFailure(error, path);
  std::error_code ec;
  fs::create_directories(dir, ec);
  bool failed = false;
  std::uint32_t written = 0;
  for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
    const GrfEntry &e = archive->entries[i];
    const std::string name = e.name;
    // Checked before any folder is made for the entry. One refused name does not stop the others,
    // but the exit status becomes 1.
    if (platform::escapesBase(name)) {
      std::fprintf(stderr, "pelora-grf: %s: refused, the name leaves %s\n", name.c_str(), dir.c_str());
      failed = true;
      continue;
    }
    const std::string base = dir + "/";
    // Makes the parent folders from the outside in: for "data\tex\a.bmp" first "data\", then
    // "data\tex\". The entries are not relied on to list folders before the files in them.
    for (std::size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', at + 1))
      platform::createFolder(base + platform::nativePath(name.substr(0, at + 1)));
    const std::string target = base + platform::nativePath(name);
    if (grf_entry_is_directory(e)) {
      platform::createFolder(target);
      continue;
    }
    if (!grf_index_extract(archive, i, target.c_str(), &error)) {
      std::fprintf(stderr, "pelora-grf: %s: %s\n", name.c_str(), grf_error_text(error));
      failed = true;
      continue;
    }
    ++written;
  }
  grf_archive_close(archive);
  // Counts files only, not folder entries, and is printed even when some entries failed; the
  // status tells the two cases apart.
  std::printf("%u files extracted to %s\n", written, dir.c_str());
  return failed ? 1 : 0;
}

// Writes OUT through a temporary file beside it, so that OUT may also be one of
// the inputs and a failure never leaves half an archive under its name.
// OUT is the operator's path: made absolute, so that the file layer takes it as
// it is rather than as a path below the game folder.
int writeArchive(GrfMergeSet &set, const GrfEntryMap &map, const std::string &outName) {
  std::error_code ec;
  const std::string out = fs::absolute(outName, ec).string();
  const std::string temp = out + ".partial";
  const RepackResult repacked = repack_archive(platform::GuardedFolder::current(), set, map, temp);
  if (repacked.failure) endWithFailure(*repacked.failure);
  if (!repacked) return 1;
  // The inputs must stay open until the repack has read them, and be closed before the move: OUT
  // may be one of them, and Windows can refuse to replace an open file.
  set.close_all();
  if (!platform::replaceFile(temp, out)) {
    // Printed before the temporary file is deleted, because that call may change errno.
    std::fprintf(stderr, "pelora-grf: cannot move %s to %s: %s\n", temp.c_str(), out.c_str(), std::strerror(errno));
    platform::deleteFile(temp);
    return 1;
  }
  return 0;
}

int merge(const std::string &out, const std::vector<std::string> &inputs) {
  // Declared outside the loop because the map is filled from the archives this set opens, and
  // writeArchive needs both together.
  GrfMergeSet set;
  GrfEntryMap map;
  for (const std::string &input : inputs) {
    try {
      merge_archive_entries(map, set.open_archive(input));
    } catch (const GrfError &error) {
      // One unreadable input ends the whole merge before anything is written, so an existing OUT
      // stays as it was.
      grfFailure(error, input);
      std::fprintf(stderr, "pelora-grf: %s was not merged, %s not written\n", input.c_str(), out.c_str());
      return 1;
    }
  }
  return writeArchive(set, map, out);
}

int pack(const std::string &dir, const std::string &out) {
  std::error_code ec;
  // Both paths are made absolute while the working folder is still the operator's; after
  // enterFolder below, a relative OUT would land inside DIR.
  const fs::path outPath = fs::absolute(out, ec);
  const fs::path root = fs::absolute(dir, ec);
  if (!fs::is_directory(root, ec)) {
    std::fprintf(stderr, "pelora-grf: %s is not a folder\n", dir.c_str());
    return 1;
  }
  // The same name writeArchive gives its temporary file, so one left by an earlier run is not
  // packed.
  const fs::path partial = fs::path(outPath.string() + ".partial");
  GrfEntryMap map;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Folders get no entry of their own, so an empty one leaves no trace in the archive. A link to
    // a file counts as a file, while links to folders are not entered.
    if (!it->is_regular_file(ec)) continue;
    const fs::path absolute = it->path();
    // OUT may lie inside DIR, and an old copy of it must not go into the new archive. The
    // equivalence test also catches OUT reached by another path, such as a link.
    if (fs::equivalent(absolute, outPath, ec) || absolute == outPath || absolute == partial) continue;
    const std::string relative = fs::relative(absolute, root, ec).generic_string();
    // In an archive the backslash separates folders, so a file called "a\b" could not be told from
    // b in folder a.
    if (relative.find('\\') != std::string::npos) {
      std::fprintf(stderr, "pelora-grf: %s: a backslash in a file name cannot be stored\n", relative.c_str());
      return 1;
    }
    std::string name = relative;
    for (char &c : name)
      if (c == '/') c = '\\';
    // A name of 254 bytes passes and one of 255 ends the run, before any archive is written.
    if (name.size() > 254) {
      std::fprintf(stderr, "pelora-grf: %s: the name is longer than an archive holds (254 bytes)\n", relative.c_str());
      return 1;
    }
    map[name] = nullptr; // a loose file: the key is its path below DIR
  }
  // A listing that broke off early would make an archive with files missing, so nothing is
  // written.
  if (ec) {
    std::fprintf(stderr, "pelora-grf: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // Loose-file keys are paths relative to the working folder.
  if (!platform::enterFolder(root.u8string())) {
    std::fprintf(stderr, "pelora-grf: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  // Left empty, as no archive is opened: everything in the map is a loose file.
  GrfMergeSet set;
  return writeArchive(set, map, outPath.string());
}

} // namespace

int main(int argc, char **argv) {
  // setFrontEnd gets the address of this object, so it has to live until the work is done, and it
  // is set before anything can report.
  NullFrontEnd front(toolFrontEnd());
  setFrontEnd(&front);
  const cli::Tool tool("pelora-grf", kUsage);
  std::string command;
  cli::Args args;
  if (auto end = tool.parseCommand(argc, argv, {{"list", {{"json"}}}, {"extract", {}}, {"merge", {}}, {"pack", {}}},
                                   command, args))
    return *end;
  const std::vector<std::string> &operands = args.operands;
  if (command == "list") {
    if (auto end = tool.expectOperands(args, {"ARCHIVE"})) return *end;
    return list(operands[0], args.has("json"));
  }
  if (command == "extract") {
    if (auto end = tool.expectOperands(args, {"ARCHIVE", "DIR"})) return *end;
    return extract(operands[0], operands[1]);
  }
  if (command == "merge") {
    // At least one ARCHIVE is needed and more may follow; the first operand is OUT and the rest
    // are inputs.
    if (auto end = tool.expectOperands(args, {"OUT", "ARCHIVE"}, true)) return *end;
    return merge(operands[0], std::vector<std::string>(operands.begin() + 1, operands.end()));
  }
  // parseCommand lets only the four listed commands through, so what remains here is pack.
  if (auto end = tool.expectOperands(args, {"DIR", "OUT"})) return *end;
  return pack(operands[0], operands[1]);
}
