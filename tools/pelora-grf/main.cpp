// pelora-grf: the operators' tool for GRF archives, built on the launcher's
// own reader and repack writer: list an archive, extract it, merge patch
// archives the way a patch run does, and pack a folder into a new archive.
#include "app/front_end.h"
#include "grf/grf_archive.h"
#include "grf/grf_merge_set.h"
#include "grf/grf_repack.h"
#include "platform/file_ops.h"
#include "platform/win_path.h"
#include "tools/common/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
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
    "Exit status: 0 done, 1 failed (the reason is on standard error), 2 bad usage.\n";

// Reports go to standard error; the status text is not shown.
class ToolFrontEnd : public FrontEnd {
public:
  void showStatusText(const std::string &) override {}
  MessageAnswer showMessageBox(const MessageBoxRequest &request) override {
    std::fprintf(stderr, "pelora-grf: %s\n", request.text.c_str());
    return MessageAnswer::Ok;
  }
  void setProgressColours(Rgb, Rgb) override {}
  void setProgressRange(int, int) override {}
  void setProgressPosition(int) override {}
  void playGuideScene(int) override {}
  [[noreturn]] void endProcess(int) override { std::exit(1); }
};

int grfFailure(const GrfError &error) {
  std::fprintf(stderr, "%s\n", grf_error_text(error));
  return 1;
}

// Each byte of a name as the character of the same number, JSON-escaped.
std::string jsonString(const char *bytes) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes); *p; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out + "\"";
}

int list(const std::string &path, bool json) {
  GrfError error;
  GrfArchive *archive = grf_archive_open(path.c_str(), "rb", &error);
  if (!archive) return grfFailure(error);
  if (json) {
    std::printf("{\"version\": %u, \"entries\": [", archive->version);
    for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
      const GrfEntry &e = archive->entries[i];
      std::printf("%s\n  {\"name\": %s, \"flags\": %u, \"compressed_size\": %u, \"aligned_size\": %u, "
                  "\"real_size\": %u, \"position\": %u}",
                  i ? "," : "", jsonString(e.name).c_str(), e.flags, e.compressed_size, e.aligned_size, e.real_size,
                  e.position);
    }
    std::printf("%s]}\n", archive->entry_count ? "\n" : "");
  } else {
    std::printf("version 0x%X, %u entries\n", archive->version, archive->entry_count);
    for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
      const GrfEntry &e = archive->entries[i];
      std::printf("0x%02X\t%u\t%u\t%u\t%u\t%s\n", e.flags, e.compressed_size, e.aligned_size, e.real_size, e.position,
                  e.name);
    }
  }
  grf_archive_close(archive);
  return 0;
}

int extract(const std::string &path, const std::string &dir) {
  GrfError error;
  GrfArchive *archive = grf_archive_open(path.c_str(), "rb", &error);
  if (!archive) return grfFailure(error);
  std::error_code ec;
  fs::create_directories(dir, ec);
  bool failed = false;
  std::uint32_t written = 0;
  for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
    const GrfEntry &e = archive->entries[i];
    const std::string name = e.name;
    if (platform::escapesBase(name)) {
      std::fprintf(stderr, "pelora-grf: %s: refused, the name leaves %s\n", name.c_str(), dir.c_str());
      failed = true;
      continue;
    }
    const std::string base = dir + "/";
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
  std::printf("%u files extracted to %s\n", written, dir.c_str());
  return failed ? 1 : 0;
}

// Writes OUT through a temporary file beside it, so that OUT may also be one of
// the inputs and a failure never leaves half an archive under its name.
int writeArchive(GrfMergeSet &set, const GrfEntryMap &map, const std::string &out) {
  const std::string temp = out + ".partial";
  if (!repack_archive(set, map, temp)) return 1;
  set.close_all();
  if (!platform::replaceFile(temp, out)) {
    std::fprintf(stderr, "pelora-grf: cannot move %s to %s: %s\n", temp.c_str(), out.c_str(), std::strerror(errno));
    platform::deleteFile(temp);
    return 1;
  }
  return 0;
}

int merge(const std::string &out, const std::vector<std::string> &inputs) {
  GrfMergeSet set;
  GrfEntryMap map;
  for (const std::string &input : inputs) {
    try {
      merge_archive_entries(map, set.open_archive(input));
    } catch (const GrfError &error) {
      grfFailure(error);
      std::fprintf(stderr, "pelora-grf: %s was not merged, %s not written\n", input.c_str(), out.c_str());
      return 1;
    }
  }
  return writeArchive(set, map, out);
}

int pack(const std::string &dir, const std::string &out) {
  std::error_code ec;
  const fs::path outPath = fs::absolute(out, ec);
  const fs::path root = fs::absolute(dir, ec);
  if (!fs::is_directory(root, ec)) {
    std::fprintf(stderr, "pelora-grf: %s is not a folder\n", dir.c_str());
    return 1;
  }
  const fs::path partial = fs::path(outPath.string() + ".partial");
  GrfEntryMap map;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path absolute = it->path();
    if (fs::equivalent(absolute, outPath, ec) || absolute == outPath || absolute == partial) continue;
    const std::string relative = fs::relative(absolute, root, ec).generic_string();
    if (relative.find('\\') != std::string::npos) {
      std::fprintf(stderr, "pelora-grf: %s: a backslash in a file name cannot be stored\n", relative.c_str());
      return 1;
    }
    std::string name = relative;
    for (char &c : name)
      if (c == '/') c = '\\';
    if (name.size() > 254) {
      std::fprintf(stderr, "pelora-grf: %s: the name is longer than an archive holds (254 bytes)\n", relative.c_str());
      return 1;
    }
    map[name] = nullptr; // a loose file: the key is its path below DIR
  }
  if (ec) {
    std::fprintf(stderr, "pelora-grf: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // Loose-file keys are paths relative to the working folder.
  if (::chdir(root.c_str()) != 0) {
    std::fprintf(stderr, "pelora-grf: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  GrfMergeSet set;
  return writeArchive(set, map, outPath.string());
}

} // namespace

int main(int argc, char **argv) {
  ToolFrontEnd front;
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
    if (auto end = tool.expectOperands(args, {"OUT", "ARCHIVE"}, true)) return *end;
    return merge(operands[0], std::vector<std::string>(operands.begin() + 1, operands.end()));
  }
  if (auto end = tool.expectOperands(args, {"DIR", "OUT"})) return *end;
  return pack(operands[0], operands[1]);
}
