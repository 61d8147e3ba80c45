#include "patch/rar_extract.h"

#include "patch/local_names.h"
#include "patch/rar_stored_crc.h"

#include "app/report.h"
#include "patch/remove_tree.h"
#include "platform/archive_file.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

const char *rarResultMessage(int code) {
  switch (code) {
  case kRarNoMemory:
    return "Not enough memory to open %s";
  case kRarBadData:
    return "Header data broken: %s";
  case kRarBadArchive:
    return "%s is not a valid RAR archive";
  case kRarOpenError:
    return "Cannot open %s";
  default:
    return "Unknown Error: %s";
  }
}

namespace {

constexpr size_t kReadBlockSize = 1 << 20;

std::string formatWithPath(const char *format, const std::string &path) {
  std::string text = format;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// libarchive does not check stored items' CRC, so the patch engine does, on
// a second thread that reads the patch at offsets while the items are
// unpacked from it. Until it has found every stored item good, unpacked items
// wait in "patcher\tmp" (see Extractor), so a damaged patch still changes
// nothing in the game folder.
class StoredCrcCheck {
public:
  explicit StoredCrcCheck(const platform::File &file) {
    try {
      thread_ = std::thread([this, &file] { run(file); });
    } catch (const std::system_error &) { // no thread to be had: the check runs here
      run(file);
    }
  }
  ~StoredCrcCheck() { cancel(); }
  StoredCrcCheck(const StoredCrcCheck &) = delete;
  StoredCrcCheck &operator=(const StoredCrcCheck &) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  // The result, once the walk has ended.
  const StoredRarCrc &wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Ends the walk early (its result no longer matters).
  void cancel() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
  }

private:
  void run(const platform::File &file) {
    try {
      result_ = checkStoredRarItems(file, &cancel_);
    } catch (const std::exception &e) { // no memory for a header: libarchive judges the patch
      result_ = {StoredRarCrc::Result::Unreadable, "", e.what()};
    }
    done_.store(true, std::memory_order_release);
  }

  std::thread thread_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  StoredRarCrc result_;
};

// The open archive, the patch file and the CRC check reading it; released
// on every way out.
struct OpenArchive {
  archive *a = nullptr;
  platform::File file;
  std::unique_ptr<StoredCrcCheck> crcCheck;
  ~OpenArchive() { close(); }
  void close() {
    crcCheck.reset(); // stops reading the file before it is closed
    if (a) archive_read_free(a);
    a = nullptr;
    file.close();
  }
};

enum class ItemResult { Written, Refused, RefusedLink, Stopped, Failed };

struct ItemFailure {
  int code = kRarSuccess;
  std::string detail;
};

// A path that leads through a link or out of the game folder: the item is
// refused, never written.
bool refusedPath(int error) { return error == ELOOP || error == EXDEV; }

// What a failed commit (a close, then a rename) ran into.
int commitFailureCode(int error) {
  return platform::isDiskFullError(error) || error == EIO ? kRarWriteError : kRarCreateError;
}

// Writes the items below PREFIX ("" for the game folder, "patcher\" for the
// workspace) of the game folder, only through the guarded folder: no link is
// followed or made, and nothing lands outside.
class Extractor {
public:
  Extractor(const RarExtractRequest &request, OpenArchive &archive, const platform::GuardedFolder &game,
            std::string prefix)
      : request_(request), archive_(archive), game_(game), prefix_(std::move(prefix)) {}

  ItemFailure failure;

  ~Extractor() { dropHeld(); }
  Extractor(const Extractor &) = delete;
  Extractor &operator=(const Extractor &) = delete;

  // While the CRC check runs, files go only as far as their temporary file
  // and folders and refusals are noted; commitWaiting() puts them in place,
  // in archive order, once the patch is known good.
  void holdUntilChecked(bool on) { holding_ = on; }
  bool holding() const { return holding_; }
  std::size_t heldCount() const { return held_.size(); }
  // A refusal to show when the items before it are put in place.
  void holdReport(std::string text) { held_.push_back({std::string(), false, std::string(), std::move(text)}); }
  // The held items are not put in place: their temporary files go.
  void dropHeld() {
    for (const HeldItem &item : held_)
      if (!item.tempPath.empty()) game_.deleteFile(item.tempPath);
    held_.clear();
    heldBytes_ = 0;
  }
  std::uint64_t heldBytes() const { return heldBytes_; }
  // Puts every held item in place; ON_RESULT hears what became of each.
  template <typename OnResult> void commitHeld(OnResult onResult) {
    holding_ = false;
    std::vector<HeldItem> held;
    held.swap(held_);
    heldBytes_ = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      HeldItem &item = held[i];
      if (!item.report.empty()) {
        reportError(0, "%s", item.report.c_str());
        continue;
      }
      ItemResult result = makeFolders(item.folder ? item.name : parentOf(item.name));
      if (result == ItemResult::Written && !item.folder) result = commitHeldFile(item.tempPath, item.name);
      if (!item.tempPath.empty() && result != ItemResult::Written) game_.deleteFile(item.tempPath);
      if (result == ItemResult::Failed) // the items after it are not put in place either
        for (std::size_t j = i + 1; j < held.size(); ++j)
          if (!held[j].tempPath.empty()) game_.deleteFile(held[j].tempPath);
      onResult(item.name, result);
    }
  }

  // VFS mode: a copy handed on becomes the file the next copy is written
  // over, so that a patch of many files does not make and free a file for
  // each (freeing costs about as much as writing a small file).
  void keepSpare(platform::TempFile spare) {
    if (!spare_.valid()) spare_ = std::move(spare);
  }

  // Makes the folder entry NAME again when an emptied folder was removed
  // after it was unpacked (VFS mode, items handed on late).
  ItemResult remakeFolder(const std::string &name) { return makeFolders(name); }

  // A folder below the destination was removed (VFS mode): it and every
  // folder below it must be made again by a later item.
  void forgetFolder(std::string folder) {
    for (char &c : folder)
      if (c == '\\') c = '/';
    const std::string prefix = folder + "/";
    for (auto it = madeFolders_.begin(); it != madeFolders_.end();) {
      if (*it == folder || it->compare(0, prefix.size(), prefix) == 0)
        it = madeFolders_.erase(it);
      else
        ++it;
    }
  }

  ItemResult extract(archive_entry *entry, const std::string &name) {
    const mode_t type = archive_entry_filetype(entry);
    const char *hardlink = archive_entry_hardlink(entry);
    if (type == AE_IFDIR) return makeFolder(name);
    if (hardlink) return copyHardlink(name, hardlink);
    // The game has no use for links, and a link made here would steer later
    // items, downloads or deletes: never created.
    if (type == AE_IFLNK) return ItemResult::RefusedLink;
    if (type == AE_IFREG) return writeFile(entry, name);
    return ItemResult::Written; // devices, pipes: nothing to unpack
  }

private:
  bool stopRequested() const { return request_.stopRequested && request_.stopRequested->load(); }

  ItemResult fail(int code, std::string detail) {
    failure.code = code;
    failure.detail = std::move(detail);
    return ItemResult::Failed;
  }

  // The item's path relative to the game folder.
  std::string target(const std::string &name) const { return prefix_ + name; }

  static std::string parentOf(const std::string &name) {
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
  }

  // Makes the folder NAME (relative to the destination) and every folder
  // above it. A folder made once in this extraction is not walked again.
  ItemResult makeFolders(const std::string &name) {
    if (name.empty()) return ItemResult::Written;
    std::string key = name;
    for (char &c : key)
      if (c == '\\') c = '/';
    if (madeFolders_.count(key)) return ItemResult::Written;
    if (!game_.createFolders(target(name))) {
      const int error = errno;
      if (refusedPath(error)) return ItemResult::Refused;
      return fail(kRarCreateError, target(name) + ": " + platform::systemErrorText(error));
    }
    madeFolders_.insert(key);
    return ItemResult::Written;
  }

  // Renames a held file's temporary file into place.
  ItemResult commitHeldFile(const std::string &tempPath, const std::string &name) {
    if (game_.rename(tempPath, target(name), platform::CommitMode::Replace)) return ItemResult::Written;
    const int error = errno;
    if (refusedPath(error)) return ItemResult::Refused;
    return fail(commitFailureCode(error), target(name) + ": " + platform::systemErrorText(error));
  }

  ItemResult makeFolder(const std::string &name) {
    if (holding_) {
      held_.push_back({name, true, std::string(), std::string()});
      return ItemResult::Written;
    }
    return makeFolders(name);
  }

  // Puts the complete temporary file in place of the item.
  ItemResult commit(platform::TempFile &temp, const std::string &name) {
    if (temp.commit(target(name), platform::CommitMode::Replace)) return ItemResult::Written;
    const int error = errno;
    if (refusedPath(error)) return ItemResult::Refused;
    return fail(commitFailureCode(error), target(name) + ": " + platform::systemErrorText(error));
  }

  ItemResult writeFile(archive_entry *entry, const std::string &name) {
    if (!holding_) {
      const ItemResult folders = makeFolders(parentOf(name));
      if (folders != ItemResult::Written) return folders;
    }
    const bool reused = spare_.valid(); // its old bytes are written over, then cut off
    platform::TempFile temp = reused ? std::move(spare_) : game_.createTemporary();
    if (!temp.valid()) return fail(kRarCreateError, platform::systemErrorText(errno));

    std::int64_t position = 0;
    for (;;) {
      if (stopRequested()) return ItemResult::Stopped; // the temporary file goes with TEMP
      const void *block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(archive_.a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        const char *why = archive_error_string(archive_.a);
        return fail(kRarBadData, why ? why : "damaged data");
      }
      if (offset < 0 || (offset != position && !temp.file().seek(static_cast<std::uint64_t>(offset))))
        return fail(kRarWriteError, platform::systemErrorText(offset < 0 ? EINVAL : errno));
      if (!temp.write(block, size)) return fail(kRarWriteError, platform::systemErrorText(errno));
      position = offset + static_cast<std::int64_t>(size);
    }
    // A file that ends in a hole still gets its full size.
    const std::int64_t fullSize = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : position;
    if ((reused || fullSize > position) &&
        !temp.file().truncate(static_cast<std::uint64_t>(std::max<std::int64_t>(fullSize, 0))))
      return fail(kRarWriteError, platform::systemErrorText(errno));
    // A copy for the VFS archive is only read once and deleted: no mode or
    // time is needed for it.
    if (request_.mode != RarMode::Vfs) {
      unsigned mode = static_cast<unsigned>(archive_entry_perm(entry)) & 0755;
      if ((mode & 0600) != 0600) mode |= 0644;
      temp.file().setPermissions(mode);
      if (archive_entry_mtime_is_set(entry))
        temp.file().setModificationTime(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
    }
    if (holding_) {
      // Given up by the object, so that a held file keeps no descriptor.
      std::string tempPath = temp.release();
      if (tempPath.empty()) return fail(commitFailureCode(errno), platform::systemErrorText(errno));
      held_.push_back({name, false, std::move(tempPath), std::string()});
      heldBytes_ += static_cast<std::uint64_t>(std::max<std::int64_t>(fullSize, 0));
      return ItemResult::Written;
    }
    return commit(temp, name);
  }

  // A hard link to an item unpacked before: a copy of it.
  ItemResult copyHardlink(const std::string &name, const std::string &source) {
    if (platform::escapesBase(source) || source.empty()) return ItemResult::Refused;
    const ItemResult folders = makeFolders(parentOf(name));
    if (folders != ItemResult::Written) return folders;
    platform::File in = game_.openForReading(target(source));
    if (!in.valid()) {
      const int error = errno;
      if (refusedPath(error)) return ItemResult::Refused;
      return fail(kRarCreateError, target(source) + ": " + platform::systemErrorText(error));
    }
    platform::TempFile temp = game_.createTemporary();
    if (!temp.valid()) {
      return fail(kRarCreateError, platform::systemErrorText(errno));
    }
    char buffer[1 << 16];
    for (;;) {
      const std::int64_t n = in.read(buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 || !temp.write(buffer, static_cast<size_t>(n)))
        return fail(n < 0 ? kRarReadError : kRarWriteError, platform::systemErrorText(errno));
    }
    in.close();
    return commit(temp, name);
  }

  struct HeldItem {
    std::string name;
    bool folder = false;
    std::string tempPath; // a file: its complete temporary file, given up by its object
    std::string report;   // a refusal to show instead of an item
  };

  const RarExtractRequest &request_;
  OpenArchive &archive_;
  const platform::GuardedFolder &game_;
  std::string prefix_;
  bool holding_ = false;
  std::vector<HeldItem> held_;
  std::uint64_t heldBytes_ = 0;
  platform::TempFile spare_; // VFS mode
  // Folders made or found during this extraction ('/' between components).
  std::unordered_set<std::string> madeFolders_;
};

// Shows the message for CODE, deletes a damaged copy, and ends the process.
[[noreturn]] void failPatch(OpenArchive &archive, int code, const std::string &detail, const std::string &patchPath,
                            bool deleteCopy) {
  archive.close();
  const int saved = platform::lastSystemError();
  if (!detail.empty()) logError("%s: %s\n", patchPath.c_str(), detail.c_str());
  platform::setLastSystemError(saved);
  reportError(0, "%s", formatWithPath(rarResultMessage(code), patchPath).c_str());
  if (deleteCopy) platform::deleteFile(patchPath);
  reportError(1, "Fatal error %s", patchPath.c_str());
  std::abort(); // not reached: a fatal report ends the process
}

bool isUnsafeName(const std::string &name) { return name.empty() || platform::escapesBase(name); }

// How much may wait for the CRC check: the held files take their place on
// disk only once, but an old game file they replace stays until then.
constexpr std::size_t kHeldItemLimit = 65536;
constexpr std::uint64_t kHeldByteLimit = 256u << 20;

} // namespace

RarExtractEnd extractRarPatch(const RarExtractRequest &request) {
  const std::string patchPath = request.patchPath;
  const bool vfsMode = request.mode == RarMode::Vfs;
  const bool workspaceMode = request.mode == RarMode::Workspace;
  const platform::ArchiveNameScope utf8; // RAR 4 Unicode names in UTF-8, on this thread only
  const platform::GuardedFolder game = platform::GuardedFolder::current();

  OpenArchive archive;
  // The patch is a game path; a tool may name one by its absolute path.
  archive.file =
      platform::isAbsolutePath(patchPath) ? platform::File::openForReading(patchPath) : game.openForReading(patchPath);
  if (!archive.file.valid()) failPatch(archive, kRarOpenError, platform::systemErrorText(errno), patchPath, false);
  // libarchive does not check stored items' CRC: a damaged one is a damaged
  // archive. The check reads the patch beside the extraction.
  archive.crcCheck = std::make_unique<StoredCrcCheck>(archive.file);
  archive.a = archive_read_new();
  if (!archive.a) failPatch(archive, kRarNoMemory, "", patchPath, false);
  archive_read_support_format_rar(archive.a);
  archive_read_support_format_rar5(archive.a);
  if (!request.password.empty()) archive_read_add_passphrase(archive.a, request.password.c_str());
  if (platform::archiveReadOpenFile(archive.a, archive.file, kReadBlockSize) != ARCHIVE_OK) {
    const char *why = archive_error_string(archive.a);
    const int code = archive_errno(archive.a) == ENOMEM ? kRarNoMemory : kRarBadArchive;
    failPatch(archive, code, why ? why : "", patchPath, code == kRarBadArchive);
  }

  if (!game.valid()) failPatch(archive, kRarCreateError, platform::systemErrorText(errno), patchPath, false);
  Extractor extractor(request, archive, game, vfsMode || workspaceMode ? "patcher\\" : "");
  // Game-folder items wait in their temporary files until the check ends.
  extractor.holdUntilChecked(request.mode == RarMode::GameFolder);
  const auto windowsName = [](std::string name) {
    for (char &c : name)
      if (c == '/') c = '\\';
    return name;
  };
  // VFS and workspace mode: an unpacked item is handed on (added to the VFS
  // archive, or told to the workspace hook) only once the check has found
  // the patch good; until then the items wait, unpacked below "patcher\", in
  // archive order with the items passed over.
  struct Unpacked {
    std::string name;
    bool folder = false;  // a folder entry
    bool file = false;    // left on disk as a file
    bool handled = false; // unpacked (not refused)
  };
  std::vector<Unpacked> waiting;
  std::uint64_t waitingBytes = 0;
  bool checkPending = request.mode != RarMode::GameFolder;
  // VFS mode: the places below "patcher\" that waiting items took, as the
  // guarded folder matches names (ASCII case folded), and the folders above
  // them. An item at one of those places, or above or below one, would meet a
  // copy that the order of the archive has not freed yet: the wait ends first.
  std::unordered_set<std::string> waitingPlaces, waitingFolders;
  const auto placesOf = [](const std::string &name) {
    std::vector<std::string> parts;
    std::string part;
    const auto endPart = [&] {
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    };
    for (const char c : name) {
      if (c == '/' || c == '\\')
        endPart();
      else
        part += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    endPart();
    std::vector<std::string> places; // every folder from the top, then the place itself
    std::string path;
    for (const std::string &p : parts)
      places.push_back(path += (path.empty() ? "" : "/") + p);
    return places;
  };
  const auto meetsWaiting = [&](const std::vector<std::string> &places) {
    if (places.empty()) return false;
    if (waitingPlaces.count(places.back()) || waitingFolders.count(places.back())) return true;
    for (std::size_t i = 0; i + 1 < places.size(); ++i)
      if (waitingPlaces.count(places[i])) return true;
    return false;
  };
  // The waiting copies from FROM on go: they were never handed on.
  const auto dropCopies = [&](const std::vector<Unpacked> &items, std::size_t from) {
    for (std::size_t i = from; i < items.size(); ++i)
      if (items[i].handled && items[i].file)
        game.deleteFile(platform::joinWindowsPath("patcher", windowsName(items[i].name)));
  };
  // Every fatal end from here on: held items are not put in place, waiting
  // copies are not handed on.
  const auto fail = [&](int code, const std::string &detail, bool deleteCopy) {
    extractor.dropHeld();
    dropCopies(waiting, 0);
    failPatch(archive, code, detail, patchPath, deleteCopy);
  };
  const auto refuse = [&](std::string text) {
    if (extractor.holding())
      extractor.holdReport(std::move(text));
    else
      reportError(0, "%s", text.c_str());
  };
  const auto refusedText = [&](const std::string &name, const char *why) {
    return "Refused to unpack " + name + " from " + patchPath + ": " + why;
  };
  constexpr const char *kOutside = "it would be written outside its folder";
  // Ends the wait once the check has found the patch good, and puts the held
  // items in place.
  const auto commitHeld = [&] {
    const StoredRarCrc stored = archive.crcCheck->wait();
    if (stored.result == StoredRarCrc::Result::Mismatch)
      fail(kRarBadData, stored.item + ": stored data does not match its CRC", true);
    extractor.commitHeld([&](const std::string &name, ItemResult result) {
      if (result == ItemResult::Refused) reportError(0, "%s", refusedText(name, kOutside).c_str());
      if (result == ItemResult::Failed)
        fail(extractor.failure.code, name + ": " + extractor.failure.detail, extractor.failure.code == kRarBadData);
    });
  };
  // VFS mode: the folder of the last file added, removed when it is left
  // empty. It is looked at once the next item is not a file of that same
  // folder (or the archive ends), so that a folder of many files is not
  // removed and made again for every one of them; the folders left in the end
  // are the same.
  std::string addedFolder;
  const auto removeAddedFolderIfEmpty = [&] {
    if (addedFolder.empty()) return;
    // Only this one folder is looked at, not its parents.
    const auto names = game.listFolder(addedFolder);
    if (!names || names->empty()) {
      removeTree(addedFolder);
      // A later item in it makes it again.
      extractor.forgetFolder(addedFolder.substr(std::string("patcher\\").size()));
    }
    addedFolder.clear();
  };
  // VFS mode: before the item NAME, the folder of the last file added goes
  // when the item is not a file of that folder and the folder is left empty.
  const auto leaveAddedFolder = [&](const std::string &name, bool folder) {
    if (addedFolder.empty()) return;
    const std::string diskPath = platform::joinWindowsPath("patcher", windowsName(name));
    const size_t slash = diskPath.rfind('\\');
    if (folder || slash == std::string::npos || diskPath.compare(0, slash, addedFolder) != 0 ||
        slash != addedFolder.size())
      removeAddedFolderIfEmpty();
  };
  // Hands the unpacked item NAME on. BEFORE_FATAL runs before a fatal end.
  const auto handOn = [&](const std::string &name, bool file, const std::function<void()> &beforeFatal) {
    if (vfsMode && file) {
      RarItem item;
      item.name = windowsName(name);
      item.diskPath = platform::joinWindowsPath("patcher", item.name);
      item.folder = false;
      if (!request.addToVfs || !request.addToVfs(item)) {
        beforeFatal();
        archive.close();
        reportError(1, "Fatal error : can't compact file \"%s\" in \"%s\" from \"%s\" !", item.name.c_str(),
                    request.vfsArchiveName.c_str(), item.diskPath.c_str());
      }
      // The copy is not freed but kept for the next one.
      platform::TempFile spare = game.takeAsTemporary(item.diskPath);
      if (spare.valid())
        extractor.keepSpare(std::move(spare));
      else
        game.deleteFile(item.diskPath);
      // The folder it was in goes when it is left empty (above); the
      // workspace folder itself stays.
      const size_t slash = item.diskPath.rfind('\\');
      const std::string folderPath = slash == std::string::npos ? std::string() : item.diskPath.substr(0, slash);
      if (folderPath != "patcher") addedFolder = folderPath;
    }
    if (workspaceMode && file && request.onUnpacked) {
      RarItem item;
      item.name = windowsName(name);
      item.diskPath = platform::joinWindowsPath("patcher", item.name);
      request.onUnpacked(item);
    }
  };
  // Ends the wait of VFS and workspace items: the check has ended.
  const auto releaseWaiting = [&] {
    const StoredRarCrc stored = archive.crcCheck->wait();
    if (stored.result == StoredRarCrc::Result::Mismatch)
      fail(kRarBadData, stored.item + ": stored data does not match its CRC", true);
    checkPending = false;
    std::vector<Unpacked> items;
    items.swap(waiting);
    waitingBytes = 0;
    waitingPlaces.clear();
    waitingFolders.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      leaveAddedFolder(items[i].name, items[i].folder);
      if (items[i].handled && items[i].folder && extractor.remakeFolder(items[i].name) == ItemResult::Failed) {
        dropCopies(items, i + 1);
        fail(extractor.failure.code, items[i].name + ": " + extractor.failure.detail, false);
      }
      if (items[i].handled) handOn(items[i].name, items[i].file, [&] { dropCopies(items, i + 1); });
    }
  };
  const auto stopped = [&] {
    dropCopies(waiting, 0);
    removeAddedFolderIfEmpty();
    return RarExtractEnd::Stopped;
  };
  for (;;) {
    if (request.stopRequested && request.stopRequested->load()) return stopped();
    if (extractor.holding() && (archive.crcCheck->done() || extractor.heldCount() >= kHeldItemLimit ||
                                extractor.heldBytes() >= kHeldByteLimit))
      commitHeld();
    // Waiting copies take disk space: at most about 64 MiB of them.
    if (checkPending && (archive.crcCheck->done() || waiting.size() >= 4096 || waitingBytes >= (64u << 20)))
      releaseWaiting();
    archive_entry *entry = nullptr;
    const int r = archive_read_next_header(archive.a, &entry);
    if (r == ARCHIVE_EOF) break;
    const std::optional<std::string> pathname =
        r >= ARCHIVE_WARN ? platform::archiveEntryName(entry) : std::optional<std::string>();
    if (r < ARCHIVE_WARN || !pathname || pathname->empty()) {
      const char *why = archive_error_string(archive.a);
      fail(kRarBadData, why ? why : "unreadable item header", true);
    }
    std::string name = *pathname;
    while (name.size() > 1 && name.back() == '/')
      name.pop_back();
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    // What is left on disk as a file: devices and pipes are passed over.
    const bool unpackedFile = !folder && (archive_entry_filetype(entry) == AE_IFREG ||
                                          archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry));

    const std::vector<std::string> places = vfsMode && checkPending ? placesOf(name) : std::vector<std::string>();
    if (checkPending && vfsMode && meetsWaiting(places)) releaseWaiting();
    if (checkPending)
      waiting.push_back({name, folder, unpackedFile, false});
    else
      leaveAddedFolder(name, folder);

    if (archive_entry_is_data_encrypted(entry) && !folder)
      fail(kRarMissingPassword, name + ": encrypted items cannot be unpacked", false);
    if (isUnsafeName(name)) {
      refuse(refusedText(name, kOutside));
      continue;
    }
    if (request.ownedNames) {
      // Game-folder items are game paths; the others land below "patcher".
      const std::string reserved = request.mode == RarMode::GameFolder
                                       ? reservedNameReason(name, *request.ownedNames)
                                       : reservedWorkspaceItemReason(name, *request.ownedNames);
      if (!reserved.empty()) {
        extractor.dropHeld();
        dropCopies(waiting, 0);
        archive.close();
        reportError(1, "%s", reservedItemMessage(windowsName(name), patchPath, reserved).c_str());
      }
    }
    // A hard link is a copy of an item before it, which must be in place.
    if (extractor.holding() && archive_entry_hardlink(entry)) commitHeld();
    switch (extractor.extract(entry, name)) {
    case ItemResult::Written:
      break;
    case ItemResult::Refused:
      refuse(refusedText(name, kOutside));
      continue;
    case ItemResult::RefusedLink:
      refuse(refusedText(name, "links are not unpacked"));
      continue;
    case ItemResult::Stopped:
      return stopped();
    case ItemResult::Failed:
      fail(extractor.failure.code, name + ": " + extractor.failure.detail, extractor.failure.code == kRarBadData);
    }

    if (checkPending) {
      waiting.back().handled = true;
      if (!places.empty()) {
        waitingPlaces.insert(places.back());
        waitingFolders.insert(places.begin(), places.end() - 1);
      }
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
        waitingBytes += static_cast<std::uint64_t>(archive_entry_size(entry));
    } else {
      handOn(name, unpackedFile, [] {});
    }
  }
  if (extractor.holding()) commitHeld();
  if (checkPending) releaseWaiting();
  removeAddedFolderIfEmpty();
  archive.close();
  if (!request.keepPatchFile) platform::deleteFile(patchPath);
  return RarExtractEnd::Done;
}
