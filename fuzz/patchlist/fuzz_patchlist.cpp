// Feeds arbitrary bytes to the patch list parser under both kind rules and
// checks what it promises about every accepted entry.
#include "patch/patch_list_parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  if (size < 4) return 0;
  std::uint32_t stored;
  std::memcpy(&stored, data, 4);
  stored %= 16; // small stored numbers keep most lines in play
  const char *text = reinterpret_cast<const char *>(data + 4);
  for (KindRule rule : {KindRule::FldVfsGrf, KindRule::FldGrf}) {
    std::vector<PatchEntry> work;
    std::uint32_t previous = 0;
    const PatchListParseResult r = parsePatchList(
        text, size - 4, stored, work, rule,
        [&](std::uint32_t number, const PatchEntry &entry, const std::string &listPath) {
          if (number <= stored || number <= previous) std::abort();
          // Only an instruction ("*" alone) may have an empty path.
          if ((listPath.empty() && isDownloadKind(entry.kind)) ||
              entry.path.find_first_of(" \t\r\n\v\f") != std::string::npos)
            std::abort();
          if (rule == KindRule::FldGrf && (entry.kind == PatchKind::Vfs || entry.kind == PatchKind::VfsDelete))
            std::abort();
          previous = number;
          return true;
        });
    if (!r.ok && r.faultMessage.size() > 1023) std::abort();
    if (r.anyAccepted != !work.empty()) std::abort();
  }
  return 0;
}
