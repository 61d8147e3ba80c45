// pelora-mkpatch: makes one patch from an old and a new release. The patch
// is a GRF archive written by the launcher's own repack writer, for the
// folder kind (FLD: its files are written into the game folder) or the
// main-archive kind (GRF: its entries are merged into the main archive); the
// list lines that publish it (with size= and sha256=) and the delete
// instructions for what the new release no longer has are printed, or
// appended to a list with the next numbers.
#include "app/front_end.h"
#include "app/null_front_end.h"
#include "app/patcher_settings.h"
#include "grf/grf_archive.h"
#include "grf/grf_merge_set.h"
#include "grf/grf_repack.h"
#include "patch/local_names.h"
#include "patch/patch_list_parser.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/sha256.h"
#include "tools/common/cli.h"
#include "tools/common/stale_signature.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const kName = "pelora-mkpatch";

const char *const kUsage = "Usage: pelora-mkpatch [OPTIONS] OLD NEW PATCH\n"
                           "       pelora-mkpatch --changed [OPTIONS] NEW PATCH\n"
                           "\n"
                           "Compares the release OLD with NEW and writes the files that are new or\n"
                           "changed into PATCH, a GRF archive, through the launcher's own writer. Then\n"
                           "prints the list lines that publish it: a delete instruction for every file\n"
                           "and folder that NEW no longer has (first, so a file may become a folder),\n"
                           "then the patch with its size= and sha256= fields. Copy PATCH below the\n"
                           "server's patch folder as the list path says.\n"
                           "\n"
                           "  --kind fld   (default) OLD and NEW are game folders; the launcher writes\n"
                           "               the patch's files into the game folder (FLD lines). The\n"
                           "               launcher's own files (patcher.file, the patcher folder) are\n"
                           "               passed over; the main archive, the VFS archive and its\n"
                           "               index are refused (make a GRF-kind patch for the main archive)\n"
                           "  --kind grf   OLD and NEW are the main archive's contents: GRF archives or\n"
                           "               folders of its files; the launcher merges the patch into its\n"
                           "               main archive (GRF lines; removed names are dropped with GRF\n"
                           "               delete lines)\n"
                           "  --changed    NEW holds only the new and changed files (for a first\n"
                           "               release: all of them); no OLD, no deletes\n"
                           "  --list FILE  append the lines to the patch list FILE (made when missing),\n"
                           "               numbered after its highest number, atomically (through a\n"
                           "               symbolic link: the file it points to)\n"
                           "  --number N   the first number (default: after the list's highest, or 1)\n"
                           "  --list-path P  the patch's path below the server's patch folder, as\n"
                           "               written in the list (default: the file name of PATCH)\n"
                           "  --classic    the Classic build's rules (no VFS archive)\n"
                           "  -h, --help   this text\n"
                           "  --version    the version of the build\n"
                           "\n"
                           "Nothing is written when a name would be refused by the launcher (all such\n"
                           "names are listed), when two names of NEW differ only in case (the game\n"
                           "folder holds one of them), or when the patch's local name (its list path\n"
                           "after the last '/') is used by a line of the list already. An empty folder\n"
                           "NEW adds is named in a warning: a patch carries files only. When nothing\n"
                           "changed, no patch is written and no line printed. PATCH is a file name, not\n"
                           "a folder. RAR patches (the VFS kind) cannot be made here: Debian has no RAR\n"
                           "writer.\n"
                           "\n"
                           "Exit status:\n"
                           "  0  done, or nothing changed (no patch written)\n"
                           "  1  failed or refused (the reason is on standard error)\n"
                           "  2  bad usage\n";

// Failures that launcher code reports through the front end end the tool here. onEnd ignores the
// code it is handed and exits with 1, the status the usage text gives for failed or refused.
NullFrontEnd::Options toolFrontEnd() {
  NullFrontEnd::Options options;
  options.boxes = stderr;
  options.boxPrefix = std::string(kName) + ": ";
  options.onEnd = [](int) { std::exit(1); };
  return options;
}

// Fld works on folders as well as files and applies the launcher's reserved names and the case
// check. Grf treats names as archive entries and skips those steps.
enum class Kind { Fld, Grf };

// One file of a release: on disk below the tree's folder, or an archive entry.
struct Item {
  std::string diskPath; // absolute, for a file on disk
  // Null marks a file on disk. Otherwise the pointer comes from the GrfMergeSet in main, so that
  // set must stay open as long as the item is read; index has a meaning only together with it.
  GrfArchive *archive = nullptr;
  std::uint32_t index = 0;
  std::uint64_t size = 0;
};

// A release: its files by name ('\' between folders) and its folders.
struct Tree {
  // The sorted order matters: main finds what lies below a folder with lower_bound.
  std::map<std::string, Item> files;
  // Filled only for trees on disk, without a trailing '\'. For an archive it stays empty, so a
  // missing folder here proves nothing for the GRF kind.
  std::set<std::string> folders;
  // Stays empty for an archive; main tests that to decide whether to enter the folder before
  // packing.
  std::string root; // the folder, for trees on disk
};

bool isLaunchersOwn(const std::string &name) {
  const std::string key = localNameKey(name);
  // The comparison covers the 8 characters of "patcher\", so "patcher\a.txt" matches while
  // "patcher2\a.txt" does not.
  return key == "patcher.file" || key == "patcher" || key.compare(0, 8, "patcher\\") == 0;
}

// Reads PATH (a folder, or for the GRF kind an archive) into TREE; the file
// SKIP (the patch being written) is left out. False after saying why.
bool loadTree(const cli::Tool &tool, const std::string &path, Kind kind, GrfMergeSet &set, const fs::path &skip,
              Tree &tree) {
  std::error_code ec;
  // symlink_status does not follow a link, so a path that is itself a link counts as neither file
  // nor folder and is refused below.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return tool.failure(cli::cannot("read", path, ec.value())), false;
  if (fs::is_regular_file(status) && kind == Kind::Grf) {
    GrfArchive *archive = nullptr;
    try {
      archive = set.open_archive(path);
    } catch (const GrfError &error) {
      return tool.failure(path + ": " + grf_error_text(error)), false;
    }
    // Directory entries are skipped and folders and root stay unset. If an archive holds a name
    // twice, the later entry replaces the earlier one.
    for (std::uint32_t i = 0; i < archive->entry_count; ++i) {
      const GrfEntry &e = archive->entries[i];
      if (grf_entry_is_directory(e)) continue;
      tree.files[e.name] = Item{"", archive, i, e.real_size};
    }
    return true;
  }
  if (!fs::is_directory(status))
    return tool.failure(path + (kind == Kind::Grf ? " is neither a folder nor a GRF archive" : " is not a folder")),
           false;
  // Made absolute because main changes the working folder before it writes the patch.
  tree.root = fs::absolute(path, ec).string();
  // A bad name only clears this flag and the walk goes on, so one run reports every such name
  // before the tree is refused.
  bool good = true;
  for (fs::recursive_directory_iterator it(tree.root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), tree.root, ec).generic_string();
    // Must come before '/' is turned into '\': afterwards a file called "a\b" could not be told
    // from a file b in folder a.
    if (relative.find('\\') != std::string::npos) {
      tool.say(path + ": " + relative + ": a backslash in a name cannot be shipped (it separates folders)");
      good = false;
      continue;
    }
    std::string name = relative;
    for (char &c : name)
      if (c == '/') c = '\\';
    // Tested before links and file types, so nothing inside the patcher folder can cause a refusal
    // for those. Stopping the recursion keeps the walk out of that folder altogether.
    if (kind == Kind::Fld && isLaunchersOwn(name)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // Must precede the folder test, because is_directory follows links and would take a linked
    // folder for a real one.
    if (it->is_symlink(ec)) {
      tool.say(path + ": " + relative + ": links cannot be shipped");
      good = false;
      continue;
    }
    if (it->is_directory(ec)) {
      tree.folders.insert(name);
      continue;
    }
    if (!it->is_regular_file(ec)) {
      tool.say(path + ": " + relative + ": only files and folders can be shipped");
      good = false;
      continue;
    }
    // PATCH may lie inside the release folder. Without this, the patch of an earlier run would be
    // packed into the new one. equivalent compares the files themselves, so another spelling of
    // the path is caught too.
    if (fs::equivalent(it->path(), skip, ec)) continue;
    tree.files[name] = Item{it->path().string(), nullptr, 0, static_cast<std::uint64_t>(it->file_size(ec))};
  }
  if (ec) return tool.failure(cli::cannot("list", path, ec.value())), false;
  return good;
}

// The SHA-256 of an item's content; empty after saying why it cannot be read.
std::string digestOf(const cli::Tool &tool, const Item &item) {
  // An archive entry is hashed piece by piece as it is extracted. The empty string can serve as
  // the failure mark because the hex digest of even an empty file has 64 characters.
  if (item.archive) {
    platform::Sha256 hash;
    GrfError error;
    if (!grf_index_extract_to(
            item.archive, item.index,
            [&](const std::uint8_t *data, std::size_t size) {
              hash.update(data, size);
              return true;
            },
            &error)) {
      tool.say(std::string(item.archive->path) + ": " + item.archive->entries[item.index].name + ": " +
               grf_error_text(error));
      return "";
    }
    return hash.hexDigest();
  }
  platform::File file = platform::File::openForReading(item.diskPath);
  std::optional<std::string> digest;
  if (file.valid()) digest = platform::sha256OfFile(file);
  if (!digest) tool.say(cli::cannot("read", item.diskPath, errno));
  return digest.value_or("");
}

// Text that a list path cannot hold: it ends at whitespace, '#' or "//".
bool listCannotHold(const std::string &path) {
  // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
  // return.
  for (unsigned char c : path)
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '#') return true;
  // An empty path is refused too, as a list line would then have no name. Single slashes pass, so
  // "a/b.grf" is accepted and "a//b.grf" is not.
  return path.find("//") != std::string::npos || path.empty();
}

// Cuts at the first dot, not the last: "new.GRF" gives "grf", but "new.v2.grf" gives "v2.grf",
// which main refuses. Only ASCII letters are lowered, whatever the locale.
std::string lowerExtension(const std::string &name) {
  const std::size_t dot = name.find('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char &c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

} // namespace

// Everything that can be refused is checked before anything is written. Then the order is fixed:
// the patch is packed under a temporary name, renamed and hashed, the list lines are printed, and
// the list file is replaced last, so the list never names a patch that was not finished.
int main(int argc, char **argv) {
  // Registered by pointer before any launcher code runs, and it has to live until main ends.
  NullFrontEnd front(toolFrontEnd());
  setFrontEnd(&front);
  const cli::Tool tool(kName, kUsage);
  cli::Args args;
  if (auto end = tool.parse(
          argc, argv,
          {{"kind", 0, true}, {"changed"}, {"list", 0, true}, {"number", 0, true}, {"list-path", 0, true}, {"classic"}},
          args))
    return *end;
  const bool changedOnly = args.has("changed");
  if (changedOnly) {
    if (auto end = tool.expectOperands(args, {"NEW", "PATCH"})) return *end;
  } else if (auto end = tool.expectOperands(args, {"OLD", "NEW", "PATCH"})) {
    return *end;
  }
  Kind kind = Kind::Fld;
  if (auto value = args.value("kind")) {
    if (*value == "grf" || *value == "GRF")
      kind = Kind::Grf;
    else if (*value != "fld" && *value != "FLD")
      return tool.usageError("option '--kind' wants fld or grf, not '" + *value + "'");
  }
  // 0 stands for "not given" until a number is chosen further down, which is why an explicit
  // --number 0 is refused.
  std::uint64_t firstNumber = 0;
  if (auto value = args.value("number"))
    if (auto end = tool.number("number", *value, 0xFFFFFFFFull, firstNumber)) return *end;
  if (args.value("number") && firstNumber == 0) return tool.usageError("option '--number' wants a number above 0");
  const Variant variant = args.has("classic") ? Variant::Classic : Variant::Pelora;
  // Without OLD the operands move up by one place, hence the two index choices below.
  const std::vector<std::string> &ops = args.operands;
  const std::string oldPath = changedOnly ? "" : ops[0];
  const std::string newPath = ops[changedOnly ? 0 : 1];
  const std::string patchPath = ops[changedOnly ? 1 : 2];
  std::error_code ec;
  // The test for a trailing '/' also catches a folder that does not exist yet.
  if (fs::is_directory(patchPath, ec) || patchPath.back() == '/') {
    const std::string folder = patchPath.back() == '/' ? patchPath : patchPath + "/";
    return tool.failure("PATCH " + patchPath + " is a folder; give the patch's file name, such as " + folder +
                        "NAME.grf");
  }
  // Resolved now, because the working folder later becomes NEW; a relative path would then put the
  // patch inside the release.
  const fs::path patchAbsolute = fs::absolute(patchPath, ec);
  const std::string listPath = args.value("list-path").value_or(patchAbsolute.filename().string());
  const std::string token = kind == Kind::Fld ? "FLD" : "GRF";

  PatcherSettings settings{};
  fillPatcherSettings(settings, variant);
  const bool withVfs = variant == Variant::Pelora;

  // The patch's own name, as the launcher will see it.
  const std::string localName = listPath.substr(listPath.rfind('/') == std::string::npos ? 0 : listPath.rfind('/') + 1);
  // This tool ends its delete lines with '*', so a patch path must not end in one. A path such as
  // "maps/" passes here, but its local name is empty and fails the extension check that follows.
  if (listCannotHold(listPath) || listPath.back() == '*')
    return tool.failure("the list path '" + listPath +
                        "' cannot be written in a list (no blanks, '#', '//' or a "
                        "trailing '*')");
  if (const std::string ext = lowerExtension(localName); ext != "grf" && ext != "gpf")
    return tool.failure("the launcher takes the extension of '" + localName + "' after its first dot ('" + ext +
                        "') and would skip the patch; name it NAME.grf");
  if (const std::string why = reservedNameReason(localName, ownedNamesForDownloads(settings, withVfs)); !why.empty())
    return tool.failure("the patch name '" + localName + "' is " + why + ", which the launcher refuses");

  // The list the lines go to, and its next number.
  std::string listText;
  // The name as typed is kept for messages. The absolute form is the one written to, since the
  // working folder may have changed by then.
  const std::optional<std::string> listFile = args.value("list");
  const std::string listTarget = listFile ? fs::absolute(*listFile, ec).string() : "";
  if (listFile) {
    std::ifstream in(*listFile, std::ios::binary);
    // Only a missing file counts as an empty list. Any other failure must stop here: the list is
    // later replaced by listText plus the new lines, so going on with unread text would lose the
    // old lines.
    if (in)
      listText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    else if (errno != ENOENT)
      return tool.failure(cli::cannot("read", *listFile, errno));
    std::vector<PatchEntry> work;
    const PatchListParseResult parsed =
        parsePatchList(listText.data(), listText.size(), 0, work, kindRuleFor(variant), nullptr);
    if (!parsed.ok) return tool.failure(*listFile + ": " + parsed.faultMessage);
    // The launcher refuses a second download line with a local name an
    // earlier line uses, so such a line is never written.
    LocalNameRegister names;
    // The result of add is ignored for lines already in the list; only a clash with the new patch
    // matters here.
    for (const PatchEntry &e : work)
      if (isDownloadKind(e.kind)) names.add({e.path, e.listPath, e.line});
    if (auto first = names.add({localName, listPath, 0}))
      return tool.failure("the patch's local name '" + localName + "' is already used on line " +
                          std::to_string(first->line) + " of " + *listFile + " (" + first->listPath +
                          "), and the launcher refuses the second; give the patch another file name");
    // With 41 as the list's highest number the default is 42. An explicit 41 is refused, while 42
    // or 50 is accepted, so gaps are allowed.
    if (!firstNumber)
      firstNumber = static_cast<std::uint64_t>(parsed.lastAccepted) + 1;
    else if (firstNumber <= parsed.lastAccepted)
      return tool.failure("--number " + std::to_string(firstNumber) + " is not above the list's highest number " +
                          std::to_string(parsed.lastAccepted));
  }
  if (!firstNumber) firstNumber = 1;

  // One set holds the archives of both trees. It stays open through comparing and packing, because
  // the items and the entry map point into it.
  GrfMergeSet set;
  Tree oldTree, newTree;
  // With --changed the old tree stays empty, so every file of NEW counts as changed and no delete
  // can arise.
  if (!changedOnly && !loadTree(tool, oldPath, kind, set, patchAbsolute, oldTree)) return 1;
  if (!loadTree(tool, newPath, kind, set, patchAbsolute, newTree)) return 1;

  // What changed.
  std::vector<std::string> changed;
  // Sizes are compared first: 10 bytes against 12 is a change without reading either file. Only
  // equal sizes are hashed. A digest that cannot be had ends the run, since guessing either way
  // could leave a wrong patch.
  for (const auto &[name, item] : newTree.files) {
    const auto old = oldTree.files.find(name);
    if (old != oldTree.files.end() && old->second.size == item.size) {
      const std::string a = digestOf(tool, old->second), b = digestOf(tool, item);
      if (a.empty() || b.empty()) return 1;
      if (a == b) continue;
    }
    changed.push_back(name);
  }
  // What is gone: a folder once (not the files in it), files not in a gone folder.
  std::vector<std::string> deletes;
  // Tests each parent but not the name itself: for "a\b\c.txt" it looks up "a" and then "a\b" in
  // NEW. One missing parent is enough, as the delete line for that folder covers what lies below
  // it.
  auto inGoneFolder = [&](const std::string &name) {
    for (std::size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', at + 1))
      if (!newTree.folders.count(name.substr(0, at))) return true;
    return false;
  };
  // Only the topmost gone folder is listed. If "a" and "a\b" are both gone, "a\" is kept and "a\b"
  // is dropped. The trailing '\' marks the entry as a folder.
  if (kind == Kind::Fld)
    for (const std::string &folder : oldTree.folders)
      if (!newTree.folders.count(folder) && !inGoneFolder(folder)) deletes.push_back(folder + "\\");
  // The GRF kind skips the folder test: an archive tree has no folders, so each name below a
  // folder would seem covered by a folder delete that is never written.
  for (const auto &[name, item] : oldTree.files)
    if (!newTree.files.count(name) && (kind == Kind::Grf || !inGoneFolder(name))) deletes.push_back(name);

  // Names the launcher would refuse.
  bool refused = false;
  const RunOwnedNames owned = ownedNamesForItems(settings, true, withVfs);
  if (kind == Kind::Fld) {
    // Names that differ only in case are one name in the game folder, as the
    // Windows game sees it: a player would get one of them. Two spellings of
    // a folder are one folder, which loses nothing; a file meeting another
    // file or a folder does.
    std::map<std::string, std::string> seen; // by localNameKey; folders end in '\'
    for (const std::string &folder : newTree.folders)
      seen.emplace(localNameKey(folder), folder + "\\");
    // Goes through all of NEW, not only the changed files, because a changed file can clash with
    // an unchanged one.
    for (const auto &entry : newTree.files) {
      // emplace keeps the first spelling, so at->second is the name already held. Folders were
      // entered without their '\' in the key, so a file "data" meets a folder "Data".
      const auto [at, fresh] = seen.emplace(localNameKey(entry.first), entry.first);
      if (fresh) continue;
      tool.say(at->second + " and " + entry.first +
               ": the names differ only in case, and the game folder holds one of them (rename one)");
      refused = true;
    }
  }
  for (const std::string &name : changed) {
    // size() counts bytes, so a name with multi-byte characters reaches the limit with fewer than
    // 254 characters. The limit holds for both kinds.
    if (name.size() > 254) {
      tool.say(name + ": the name is longer than an archive holds (254 bytes)");
      refused = true;
    } else if (kind == Kind::Fld) {
      const std::string why = reservedNameReason(name, owned);
      if (!why.empty()) {
        tool.say(name + ": refused, it is " + why +
                 (why == "the main archive" ? " (make a patch of its contents with --kind grf)" : ""));
        refused = true;
      }
    }
  }
  for (const std::string &name : deletes) {
    // One such name stops the whole run: without its delete line, patched copies would keep a file
    // the new release lacks. "read me.txt" is an example, because of its blank.
    if (listCannotHold(name)) {
      tool.say(name + ": gone from the new release, but a delete line cannot name it (blanks, '#' or '//')");
      refused = true;
    } else if (kind == Kind::Fld) {
      const std::string why = reservedNameReason(name, owned);
      if (!why.empty()) {
        tool.say(name + ": gone from the new release, but the launcher refuses to delete it: it is " + why);
        refused = true;
      }
    }
  }
  // The loops above only set the flag, so all refused names are shown first. Neither the patch nor
  // the list has been touched yet.
  if (refused) return tool.failure("no patch written");
  if (kind == Kind::Fld) {
    // A GRF patch carries files only: an empty folder the new release adds
    // would be missing from every patched copy, so it is named.
    std::set<std::string> oldFolders;
    // Compared by key, so a folder whose spelling changed only in case does not count as added.
    for (const std::string &folder : oldTree.folders)
      oldFolders.insert(localNameKey(folder));
    // lower_bound gives the first name not below "maps\"; if that one does not start with "maps\",
    // none does. A subfolder counts as content, so when "a" holds only the empty "a\b", just "a\b"
    // is warned about.
    const auto holdsAnything = [&](const std::string &folder) {
      const std::string below = folder + "\\";
      const auto f = newTree.files.lower_bound(below);
      const auto d = newTree.folders.lower_bound(below);
      return (f != newTree.files.end() && f->first.compare(0, below.size(), below) == 0) ||
             (d != newTree.folders.end() && d->compare(0, below.size(), below) == 0);
    };
    for (const std::string &folder : newTree.folders)
      if (!oldFolders.count(localNameKey(folder)) && !holdsAnything(folder))
        tool.say("warning: " + folder +
                 "\\ is an empty folder the new release adds; a patch carries files only, so patched copies "
                 "lack it (put a file in it if the game needs it)");
  }
  // This leaves before the list is opened for writing, so an unchanged release adds nothing to it.
  if (changed.empty() && deletes.empty()) {
    tool.say("nothing changed; no patch written");
    return 0;
  }
  // Checks the last number to be used. Starting at 4294967290, five deletes and the patch end at
  // 4294967295 and pass; a sixth delete is refused. The sum is made in 64 bits, so it cannot wrap.
  if (firstNumber + deletes.size() + (changed.empty() ? 0 : 1) - 1 > 0xFFFFFFFFull)
    return tool.failure("the numbers would pass 4294967295");

  // The patch, through a temporary file beside it.
  std::string lines;
  std::uint64_t number = firstNumber;
  // Deletes take the lower numbers, ahead of the patch, so an old folder is gone before a file of
  // the same name arrives. A folder "old" at number 42 becomes "42 FLD old\*".
  for (const std::string &name : deletes)
    lines += std::to_string(number++) + " " + token + " " + name + "*\n";
  if (!changed.empty()) {
    // A null archive stands for a loose file, which is found by its name below the working folder.
    GrfEntryMap map;
    for (const std::string &name : changed)
      map[name] = newTree.files[name].archive;
    // Lies in the same folder as PATCH, so the rename stays on one file system and an existing
    // patch is not replaced until the new one is complete.
    const std::string partial = patchAbsolute.u8string() + ".partial";
    // Loose files are read relative to the working folder.
    if (!newTree.root.empty() && !platform::enterFolder(newTree.root))
      return tool.failure(cli::cannot("enter", newTree.root, errno));
    // The current folder must be taken after entering NEW, or loose files would be looked for in
    // the wrong place.
    const RepackResult repacked = repack_archive(platform::GuardedFolder::current(), set, map, partial);
    // A failure that carries its own description ends through the launcher's code; one without it
    // is explained by errno.
    if (repacked.failure) endWithFailure(*repacked.failure);
    if (!repacked) return tool.failure(cli::cannot("write", patchPath, errno));
    // The archive pointers held by the trees and the map are not used beyond this point.
    set.close_all();
    if (!platform::renamePath(partial, patchAbsolute.u8string())) {
      // Saved first, because deleting the partial file may change errno.
      const int saved = errno;
      platform::deletePath(partial);
      return tool.failure(cli::cannot("write", patchPath, saved));
    }
    platform::File patchFile = platform::File::openForReading(patchAbsolute.u8string());
    std::optional<std::uint64_t> patchSize;
    std::optional<std::string> digest;
    // Size and digest are taken from the finished file under its final name, so the list line
    // describes the bytes on disk. Each step runs only if the one before worked, so testing digest
    // alone covers them all.
    if (patchFile.valid() && (patchSize = patchFile.size())) digest = platform::sha256OfFile(patchFile);
    if (!digest) return tool.failure(cli::cannot("read", patchPath, errno));
    lines += std::to_string(number++) + " " + token + " " + listPath + " size=" + std::to_string(*patchSize) +
             " sha256=" + *digest + "\n";
    tool.say(std::to_string(changed.size()) + " file(s) written to " + patchPath);
  }
  // Printed with --list too, and before the list is replaced: if that write fails, the patch is in
  // place and the lines are still at hand.
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);

  if (listFile) {
    // The list keeps its own line ends.
    const bool crlf = listText.find("\r\n") != std::string::npos;
    // One "\r\n" anywhere in the list is enough to give every added line that ending.
    std::string add = lines;
    if (crlf) {
      add.clear();
      for (char c : lines) {
        if (c == '\n') add += '\r';
        add += c;
      }
    }
    if (!listText.empty() && listText.back() != '\n' && listText.back() != '\r') add = (crlf ? "\r\n" : "\n") + add;
    int errnum = 0;
    // Writes the old text unchanged with the new lines behind it. A failure here gives status 1,
    // but the patch stays where it is.
    if (!cli::replaceFileContents(listTarget, listText + add, errnum))
      return tool.failure(cli::cannot("write", *listFile, errnum));
    cli::warnIfSignatureStale(tool, *listFile, listTarget);
  }
  return 0;
}
