#include "patch/loose_files.h"

#include "platform/guarded_folder.h"
#include "platform/win_path.h"

namespace {

const char *const kWorkspaceFolder = "patcher";

} // namespace

std::string looseFileKey(const std::string &itemName) { return platform::joinWindowsPath(kWorkspaceFolder, itemName); }

void enterLooseFile(GrfEntryMap &map, const std::string &workspacePath) { map[workspacePath] = nullptr; }

RarExtractResult unpackRarPatchAsLooseFiles(const platform::GuardedFolder &game, const std::string &patchPath,
                                            const std::string &password, const std::atomic<bool> *stopRequested,
                                            GrfEntryMap &map, std::uint32_t &entered, const RunOwnedNames *ownedNames) {
  entered = 0;
  RarExtractRequest request;
  request.patchPath = patchPath;
  request.mode = RarMode::Workspace;
  request.password = password;
  request.stopRequested = stopRequested;
  request.ownedNames = ownedNames;
  // The run deletes the downloaded patch at its end, after the repack.
  request.keepPatchFile = true;
  request.onUnpacked = [&](const RarItem &item) {
    enterLooseFile(map, looseFileKey(item.name));
    ++entered;
  };
  return extractRarPatch(game, request);
}

void removeLooseFiles(const platform::GuardedFolder &game, const GrfEntryMap &map) {
  for (const auto &[key, source] : map) {
    if (source) continue; // an entry of a patch archive
    game.deleteFile(key);
    const size_t slash = key.rfind('\\');
    if (slash == std::string::npos) continue;
    const std::string folder = key.substr(0, slash);
    // The workspace holds the skin and the log: it is never removed here.
    if (folder == kWorkspaceFolder) continue;
    // A folder already gone cannot be listed and is handed on all the same.
    const auto names = game.listFolder(folder);
    if (!names || names->empty()) game.deleteTree(folder);
  }
}
