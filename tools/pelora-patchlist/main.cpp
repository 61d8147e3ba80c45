// pelora-patchlist: checks a patch list with the clients' own parser before an
// operator publishes it. Nothing is downloaded.
#include "patch/patch_list_parser.h"
#include "tools/common/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

const char *const kUsage = "Usage: pelora-patchlist check [--classic] [--stored N] FILE\n"
                           "\n"
                           "Parses the patch list FILE exactly as the launcher does and prints one line\n"
                           "per entry newer than the stored number N (default 0):\n"
                           "  number <TAB> kind <TAB> entry path <TAB> path as written in the list\n"
                           "Kinds: Fld, Grf, Vfs, FldDelete, GrfDelete, VfsDelete.\n"
                           "\n"
                           "  --classic   use the Classic build's kinds (FLD and GRF only; VFS is GRF)\n"
                           "  --stored N  the number already applied on the client\n"
                           "  -h, --help  this text\n"
                           "  --version   the version of the build\n"
                           "\n"
                           "Exit status: 0 the list parses; 1 a parse fault (the message a client would\n"
                           "show is printed on standard error); 2 bad usage or the file cannot be read.\n";

} // namespace

int main(int argc, char **argv) {
  const cli::Tool tool("pelora-patchlist", kUsage);
  std::string command;
  cli::Args args;
  if (auto end = tool.parseCommand(argc, argv, {{"check", {{"classic"}, {"stored", 0, true}}}}, command, args))
    return *end;
  if (auto end = tool.expectOperands(args, {"FILE"})) return *end;
  const Variant variant = args.has("classic") ? Variant::Classic : Variant::Pelora;
  std::uint64_t stored = 0;
  if (auto value = args.value("stored"))
    if (auto end = tool.number("stored", *value, 0xFFFFFFFFull, stored)) return *end;
  const char *file = args.operands[0].c_str();

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    tool.say(cli::cannot("read", file, errno));
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::string out;
  std::vector<PatchEntry> entries;
  const PatchListParseResult result = parsePatchList(
      text.data(), text.size(), static_cast<std::uint32_t>(stored), entries, kindRuleFor(variant),
      [&](std::uint32_t number, const PatchEntry &entry, const std::string &listPath) {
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
