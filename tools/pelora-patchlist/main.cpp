// pelora-patchlist: checks a patch list with the clients' own parser before an
// operator publishes it. Nothing is downloaded.
#include "patch/patch_list_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

const char* const kUsage =
    "Usage: pelora-patchlist check [--classic] [--stored N] FILE\n"
    "\n"
    "Parses the patch list FILE exactly as the launcher does and prints one line\n"
    "per entry newer than the stored number N (default 0):\n"
    "  number <TAB> kind <TAB> entry path <TAB> path as written in the list\n"
    "Kinds: Fld, Grf, Vfs, FldDelete, GrfDelete, VfsDelete.\n"
    "\n"
    "  --classic   use the Classic build's kinds (FLD and GRF only; VFS is GRF)\n"
    "  --stored N  the number already applied on the client\n"
    "\n"
    "On a parse fault the message a client would show is printed on standard\n"
    "error and the exit status is 1; a list that parses exits with 0.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "pelora-patchlist: %s\n%s", message.c_str(), kUsage);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "check") != 0) return usageError("expected the command 'check'");

  Variant variant = Variant::Pelora;
  std::uint32_t stored = 0;
  const char* file = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--classic") {
      variant = Variant::Classic;
    } else if (arg == "--stored") {
      if (i + 1 >= argc) return usageError("--stored needs a number");
      const std::string n = argv[++i];
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(n.c_str(), &end, 10);
      if (n.empty() || *end || errno || v > 0xFFFFFFFFull || n[0] == '-')
        return usageError("--stored needs a number from 0 to 4294967295");
      stored = static_cast<std::uint32_t>(v);
    } else if (!file && (arg.empty() || arg[0] != '-')) {
      file = argv[i];
    } else {
      return usageError("unexpected argument '" + arg + "'");
    }
  }
  if (!file) return usageError("no patch list file given");

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pelora-patchlist: cannot read %s: %s\n", file, std::strerror(errno));
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::string out;
  std::vector<PatchEntry> entries;
  const PatchListParseResult result = parsePatchList(
      text.data(), text.size(), stored, entries, kindRuleFor(variant),
      [&](std::uint32_t number, const PatchEntry& entry, const std::string& listPath) {
        out += std::to_string(number) + '\t' + patchKindName(entry.kind) + '\t' + entry.path + '\t' + listPath + '\n';
        return true;
      });
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!result.ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", result.faultMessage.c_str());
    return 1;
  }
  return 0;
}
