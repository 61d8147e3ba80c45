/*
 * Reduces relative paths to a comparison key and uses it to decide whether a patch may write
 * there. A run first collects its own names into a RunOwnedNames, then passes each candidate path
 * with it to a check that answers with a reason, or an empty string when the path is free. Callers
 * put that reason into the fatal messages built here. The register uses the same key to catch two
 * list lines saved under one name.
 */
#include "patch/local_names.h"

#include "vfs/vfs_access.h"

namespace {

// Bytes outside A to Z pass through unchanged, whatever the locale, so keys stay the same on every
// system.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isPrefixFolder(const std::string &key, const std::string &folder) {
  // The size test comes first so that the separator can be read; that separator keeps "patcher2\a"
  // from counting as inside "patcher".
  return key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 && key[folder.size()] == '\\';
}

// The first part of a key ("skin_pelora" of "skin_pelora\bg.bmp").
std::string firstPart(const std::string &key) { return key.substr(0, key.find('\\')); }

} // namespace

RunOwnedNames ownedNamesForDownloads(const PatcherSettings &settings, bool withVfs) {
  return ownedNamesForItems(settings, true, withVfs);
}

RunOwnedNames ownedNamesForItems(const PatcherSettings &settings, bool merges, bool withVfs) {
  RunOwnedNames owned;
  if (merges) owned.mainArchive = settings.mainArchiveName;
  if (withVfs) {
    owned.vfsArchive = settings.vfsArchiveName;
    owned.vfsIndex = VfsTarget::kIndexFile;
  }
  owned.skinFolder = settings.skinFolder;
  return owned;
}

std::string localNameKey(std::string_view path) {
  // One pass, without a list of parts: every item name of a patch is keyed.
  std::string key;
  key.reserve(path.size());
  const auto lastPartIsUp = [&key] {
    const size_t size = key.size();
    // True only when the whole last part is "..", so a folder named "a.." can still be taken back.
    return size >= 2 && key[size - 1] == '.' && key[size - 2] == '.' && (size == 2 || key[size - 3] == '\\');
  };
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find_first_of("\\/", begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." with nothing left to take back is kept as a part: "a/../../B" becomes "..\b".
    if (part == ".." && !key.empty() && !lastPartIsUp()) {
      const size_t slash = key.rfind('\\');
      key.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (!key.empty()) key += '\\';
    for (const char c : part)
      key += lowerAscii(c);
  }
  return key;
}

std::string reservedNameReason(std::string_view path, const RunOwnedNames &owned) {
  const std::string key = localNameKey(path);
  if (key.empty()) return "";
  if (key == "patcher.file") return "the record of the last patch applied";
  if (key == "patcher" || isPrefixFolder(key, "patcher")) return "the workspace folder patcher";
  const struct {
    const std::string &name;
    const char *what;
  } files[] = {{owned.mainArchive, "the main archive"},
               {owned.vfsArchive, "the VFS archive"},
               {owned.vfsIndex, "the VFS index"}};
  for (const auto &file : files) {
    if (file.name.empty()) continue;
    const std::string fileKey = localNameKey(file.name);
    // Both sides are keyed, so a setting written with other case or slashes still matches.
    if (key == fileKey) return file.what;
    // A folder of that name would take the file's place as well.
    if (isPrefixFolder(fileKey, key)) return std::string("a folder above ") + file.what;
  }
  return "";
}

std::string reservedWorkspaceItemReason(std::string_view itemName, const RunOwnedNames &owned) {
  const std::string key = localNameKey(itemName);
  if (key.empty()) return "";
  const std::string first = firstPart(key);
  // Without a backslash firstPart returns the whole key, so this holds only for items directly in
  // the workspace: "error.log" is refused, "logs\error.log" is not.
  const bool whole = first == key;
  if (whole && key == "error.log") return "the error log";
  if (whole && key == "vfs.bak") return "the backup of the main archive";
  if (whole && key == "3ddata.vfs") return "the repacked archive";
  if (whole && key == "run.lock") return "the run lock";
  // Tested on the first part alone, which reserves the folder's name and everything below it.
  if (first == "tmp") return "the temporary folder";
  if (first == "resume") return "the folder of partial downloads";
  if (!owned.skinFolder.empty() && first == localNameKey(owned.skinFolder)) return "the skin folder";
  return "";
}

std::string reservedDownloadMessage(const std::string &localName, const std::string &reason) {
  return "Security alert: trying to save a patch file over a file the patcher keeps \"" + localName + "\" (" + reason +
         ")";
}

std::string reservedItemMessage(const std::string &itemName, const std::string &patchPath, const std::string &reason) {
  return "Security alert: trying to unpack a file over a file the patcher keeps \"" + itemName + "\" from " +
         patchPath + " (" + reason + ")";
}

std::optional<LocalNameUse> LocalNameRegister::add(const LocalNameUse &use) {
  // emplace leaves an existing entry alone, so a third use is also reported against the first.
  const auto inserted = seen_.emplace(localNameKey(use.localName), use);
  if (inserted.second) return std::nullopt;
  return inserted.first->second;
}

std::string duplicateLocalNameMessage(const LocalNameUse &first, const LocalNameUse &second) {
  std::string text = "Confused: patches \"" + first.listPath + "\" and \"" + second.listPath +
                     "\" are both saved as \"" + second.localName + "\"";
  if (first.line && second.line)
    text += " (lines " + std::to_string(first.line) + " and " + std::to_string(second.line) + ")";
  return text + " -- aborting";
}
