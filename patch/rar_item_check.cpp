#include "patch/rar_item_check.h"

#include "app/report.h"
#include "patch/patch_apply.h"
#include "platform/archive_file.h"
#include "platform/guarded_folder.h"
#include "platform/win_path.h"

#include "patch/rar_reader.h"

#include <cstring>

namespace {

bool isRar(const std::string &path) {
  const std::string extension = patchExtension(path);
  return extension.size() == 3 && (extension[0] | 0x20) == 'r' && (extension[1] | 0x20) == 'a' &&
         (extension[2] | 0x20) == 'r';
}

// The first item of the patch at PATH that MODE would write over a file of
// OWNED, and why; nothing when there is none or the archive cannot be read.
struct Refusal {
  std::string item;
  std::string reason;
};

std::optional<Refusal> firstReservedItem(const platform::GuardedFolder &game, const std::string &path, RarMode mode,
                                         const std::string &password, const RunOwnedNames &owned) {
  const platform::File file = game.openForReading(path);
  if (!file.valid()) return std::nullopt;
  std::optional<Refusal> found;
  {
    // Names read as the extraction reads them.
    RarReader reader(file, password, 1 << 16);
    RarEntry entry;
    while (!found && reader.next(entry) == RarReader::Next::Item) {
      // Names that climb out are refused on their own by the extraction.
      if (!platform::escapesBase(entry.name)) {
        const std::string reason = mode == RarMode::GameFolder ? reservedNameReason(entry.name, owned)
                                                               : reservedWorkspaceItemReason(entry.name, owned);
        if (!reason.empty()) found = Refusal{windowsItemName(entry.name), reason};
      }
      if (!reader.skipData()) break;
    }
  }
  return found;
}

} // namespace

std::optional<RarMode> rarModeOf(const PatchEntry &entry, Variant variant) {
  if (!isRar(entry.path)) return std::nullopt;
  const bool classic = variant == Variant::Classic;
  switch (entry.kind) {
  case PatchKind::Fld:
    return RarMode::GameFolder;
  case PatchKind::Grf:
    // The Classic build has no VFS archive to add to, so a GRF kind goes to its workspace and a
    // VFS kind is not unpacked.
    return classic ? RarMode::Workspace : RarMode::Vfs;
  case PatchKind::Vfs:
    if (classic) return std::nullopt;
    return RarMode::Vfs;
  default:
    return std::nullopt;
  }
}

MaybeFailure refuseReservedRarItems(const platform::GuardedFolder &game, const std::vector<PatchEntry> &workList,
                                    Variant variant, const std::string &password, const RunOwnedNames &owned) {
  for (size_t i = 1; i < workList.size(); ++i) {
    const std::optional<RarMode> mode = rarModeOf(workList[i], variant);
    if (!mode) continue;
    if (const auto refusal = firstReservedItem(game, workList[i].path, *mode, password, owned))
      return failureOf(FailureReason::UnsafeName, "%s",
                       reservedItemMessage(refusal->item, workList[i].path, refusal->reason).c_str());
  }
  return std::nullopt;
}
