#include "patch/patch_apply.h"

#include "app/report.h"
#include "patch/rar_extract.h"
#include "patch/remove_tree.h"
#include "platform/file_ops.h"
#include "platform/win_path.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

bool equalsIgnoreCase(const std::string &a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// True when every part of BASE starts PATH.
bool startsWith(const fs::path &path, const fs::path &base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue; // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

ApplyOutcome extractRarIntoGameFolder(PatchApplyContext &context, const PatchEntry &entry) {
  RarExtractRequest request;
  request.patchPath = entry.path;
  request.mode = RarMode::GameFolder;
  // The Classic build keeps the patch until the end of the run, which deletes it.
  request.keepPatchFile = context.variant == Variant::Classic;
  request.password = context.settings->rarPassword;
  request.stopRequested = context.stopRequested;
  request.ownedNames = &context.ownedByItems;
  return extractRarPatch(request) == RarExtractEnd::Stopped ? ApplyOutcome::Stopped : ApplyOutcome::Done;
}

} // namespace

std::string patchExtension(const std::string &path) {
  const size_t dot = path.find('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

bool mergesIntoMainArchive(const std::vector<PatchEntry> &workList, Variant variant) {
  for (size_t i = 1; i < workList.size(); ++i) {
    const PatchEntry &entry = workList[i];
    const std::string extension = patchExtension(entry.path);
    if (entry.kind == PatchKind::GrfDelete) return true;
    if (entry.kind != PatchKind::Grf) continue;
    if (equalsIgnoreCase(extension, "grf") || equalsIgnoreCase(extension, "gpf")) return true;
    if (variant == Variant::Classic && equalsIgnoreCase(extension, "rar")) return true;
  }
  return false;
}

void deleteBelowGameFolder(const std::string &p, Variant variant) {
  // The guard protects the game folder (the working folder), wherever the
  // program itself is installed.
  std::error_code ec;
  const fs::path game = fs::weakly_canonical(fs::current_path(ec), ec);
  const std::string native = platform::nativePath(p);
  // Looked up without its trailing separator, so that a file named as a
  // folder is found (and refused below).
  std::string lookup = native;
  while (lookup.size() > 1 && lookup.back() == '/')
    lookup.pop_back();
  struct stat st;
  const bool exists = !p.empty() && ::lstat(lookup.c_str(), &st) == 0;
  // Lists write either slash between folders; a trailing one names a folder.
  const bool namesFolder = !p.empty() && (p.back() == '\\' || p.back() == '/');

  fs::path target = (game / native).lexically_normal();
  if (!target.has_filename() && target.has_parent_path() && target != target.root_path()) target = target.parent_path();
  const bool targetIsFolder = ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

  bool above = !startsWith(target, game);
  // A folder link below the game folder must not carry the delete out of it.
  if (!above && target != game) {
    const fs::path realParent = fs::weakly_canonical(target.parent_path(), ec);
    above = ec || !startsWith(realParent, game);
  }
  const bool classic = variant == Variant::Classic;
  if (above)
    reportError(1,
                classic ? "Security alert: trying to delete a file above the Tessarin directory \"%s\""
                        : "Security alert: trying to delete a file above the patcher directory \"%s\"",
                p.c_str());
  if (target == game)
    reportError(1, classic ? "Security alert: trying to delete the Tessarin directory"
                           : "Security alert: trying to delete the patcher directory");
  if (!exists) return;
  if (targetIsFolder) {
    if (!namesFolder)
      reportError(1, "Confused: patch tries to delete file \"%s\" while it is a folder -- aborting", p.c_str());
    removeTree(target.string());
  } else {
    if (namesFolder)
      reportError(1, "Confused: patch tries to delete folder \"%s\" while it is a file -- aborting", p.c_str());
    platform::deleteFile(target.string());
  }
}

ApplyOutcome applyPatch(const PatchEntry &entry, PatchApplyContext &context) {
  if (context.stopRequested && context.stopRequested->load()) return ApplyOutcome::Stopped;
  // The Classic build has no VFS access and knows no VFS kinds.
  const bool classic = context.variant == Variant::Classic;
  // VFS: the target for the vfsArchiveName setting, for this call.
  if (!classic) prepareVfsTarget(context);

  const std::string extension = patchExtension(entry.path);
  const bool grfArchive = equalsIgnoreCase(extension, "gpf") || equalsIgnoreCase(extension, "grf");
  const bool rarArchive = equalsIgnoreCase(extension, "rar");

  switch (entry.kind) {
  case PatchKind::Fld:
    if (grfArchive)
      return extractGrfPatchToGameFolder(context, entry); // GRF
    else if (rarArchive)
      return extractRarIntoGameFolder(context, entry);
    break;
  case PatchKind::Grf:
    if (grfArchive)
      mergeGrfPatch(context, entry); // GRF
    else if (rarArchive && classic)
      return extractRarPatchIntoMap(context, entry); // GRF: loose files for the repack
    else if (rarArchive)
      extractRarPatchIntoVfs(context, entry); // VFS
    break;
  case PatchKind::Vfs:
    if (classic) break;
    if (grfArchive)
      reportError(0, "Trying to unpack gpf or grf in VFS !");
    else if (rarArchive)
      extractRarPatchIntoVfs(context, entry); // VFS
    break;
  case PatchKind::FldDelete:
    deleteBelowGameFolder(entry.path, context.variant);
    break;
  case PatchKind::GrfDelete:
    removeGrfEntry(context, entry); // GRF
    break;
  case PatchKind::VfsDelete:
    if (!classic) removeVfsFile(context, entry); // VFS
    break;
  }
  return ApplyOutcome::Done;
}
