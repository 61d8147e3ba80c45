#include "patch/rar_extract.h"

#include "patch/local_names.h"
#include "patch/rar_stored_crc.h"

#include "app/report.h"
#include "patch/remove_tree.h"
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
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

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

// RAR4 Unicode names are decoded only in a UTF-8 locale; this thread uses one
// while it reads the archive, without touching the rest of the process.
class Utf8LocaleScope {
public:
  Utf8LocaleScope() {
    const char *codeset = nl_langinfo(CODESET);
    if (codeset && std::strcmp(codeset, "UTF-8") == 0) return;
    locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (locale_) previous_ = uselocale(locale_);
  }
  ~Utf8LocaleScope() {
    if (!locale_) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  Utf8LocaleScope(const Utf8LocaleScope &) = delete;
  Utf8LocaleScope &operator=(const Utf8LocaleScope &) = delete;

private:
  locale_t locale_ = static_cast<locale_t>(nullptr);
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// The open archive and the patch file's descriptor; released on every way out.
struct OpenArchive {
  archive *a = nullptr;
  int fd = -1;
  ~OpenArchive() { close(); }
  void close() {
    if (a) archive_read_free(a);
    a = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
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
  return error == ENOSPC || error == EDQUOT || error == EIO ? kRarWriteError : kRarCreateError;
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

  ItemResult makeFolder(const std::string &name) { return makeFolders(name); }

  // Puts the complete temporary file in place of the item.
  ItemResult commit(platform::TempFile &temp, const std::string &name) {
    if (temp.commit(target(name), platform::CommitMode::Replace)) return ItemResult::Written;
    const int error = errno;
    if (refusedPath(error)) return ItemResult::Refused;
    return fail(commitFailureCode(error), target(name) + ": " + platform::systemErrorText(error));
  }

  ItemResult writeFile(archive_entry *entry, const std::string &name) {
    const ItemResult folders = makeFolders(parentOf(name));
    if (folders != ItemResult::Written) return folders;
    platform::TempFile temp = game_.createTemporary();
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
      if (offset < 0 || (offset != position && ::lseek(temp.fd(), offset, SEEK_SET) < 0))
        return fail(kRarWriteError, platform::systemErrorText(offset < 0 ? EINVAL : errno));
      if (!temp.write(block, size)) return fail(kRarWriteError, platform::systemErrorText(errno));
      position = offset + static_cast<std::int64_t>(size);
    }
    // A file that ends in a hole still gets its full size.
    const std::int64_t fullSize = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : position;
    if (fullSize > position && ::ftruncate(temp.fd(), fullSize) != 0)
      return fail(kRarWriteError, platform::systemErrorText(errno));
    // A copy for the VFS archive is only read once and deleted: no mode or
    // time is needed for it.
    if (request_.mode != RarMode::Vfs) {
      mode_t mode = archive_entry_perm(entry) & 0755;
      if ((mode & 0600) != 0600) mode |= 0644;
      ::fchmod(temp.fd(), mode);
      if (archive_entry_mtime_is_set(entry)) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = archive_entry_mtime(entry);
        times[1].tv_nsec = archive_entry_mtime_nsec(entry);
        ::futimens(temp.fd(), times);
      }
    }
    return commit(temp, name);
  }

  // A hard link to an item unpacked before: a copy of it.
  ItemResult copyHardlink(const std::string &name, const std::string &source) {
    if (platform::escapesBase(source) || source.empty()) return ItemResult::Refused;
    const ItemResult folders = makeFolders(parentOf(name));
    if (folders != ItemResult::Written) return folders;
    const int in = game_.openForReading(target(source));
    if (in < 0) {
      const int error = errno;
      if (refusedPath(error)) return ItemResult::Refused;
      return fail(kRarCreateError, target(source) + ": " + platform::systemErrorText(error));
    }
    platform::TempFile temp = game_.createTemporary();
    if (!temp.valid()) {
      const int error = errno;
      ::close(in);
      return fail(kRarCreateError, platform::systemErrorText(error));
    }
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || !temp.write(buffer, static_cast<size_t>(n))) {
        const int error = errno;
        ::close(in);
        return fail(n < 0 ? kRarReadError : kRarWriteError, platform::systemErrorText(error));
      }
    }
    ::close(in);
    return commit(temp, name);
  }

  const RarExtractRequest &request_;
  OpenArchive &archive_;
  const platform::GuardedFolder &game_;
  std::string prefix_;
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

} // namespace

RarExtractEnd extractRarPatch(const RarExtractRequest &request) {
  const std::string patchPath = request.patchPath;
  const bool vfsMode = request.mode == RarMode::Vfs;
  const bool workspaceMode = request.mode == RarMode::Workspace;
  Utf8LocaleScope utf8;
  const platform::GuardedFolder game = platform::GuardedFolder::current();

  OpenArchive archive;
  // The patch is a game path; a tool may name one by its absolute path.
  archive.fd = !patchPath.empty() && patchPath[0] == '/' ? ::open(patchPath.c_str(), O_RDONLY | O_CLOEXEC)
                                                         : game.openForReading(patchPath);
  if (archive.fd < 0) failPatch(archive, kRarOpenError, platform::systemErrorText(errno), patchPath, false);
  // libarchive does not check stored items' CRC: a damaged one is a damaged archive.
  const StoredRarCrc stored = checkStoredRarItems(archive.fd);
  if (stored.result == StoredRarCrc::Result::Mismatch)
    failPatch(archive, kRarBadData, stored.item + ": stored data does not match its CRC", patchPath, true);
  archive.a = archive_read_new();
  if (!archive.a) failPatch(archive, kRarNoMemory, "", patchPath, false);
  archive_read_support_format_rar(archive.a);
  archive_read_support_format_rar5(archive.a);
  if (!request.password.empty()) archive_read_add_passphrase(archive.a, request.password.c_str());
  if (archive_read_open_fd(archive.a, archive.fd, kReadBlockSize) != ARCHIVE_OK) {
    const char *why = archive_error_string(archive.a);
    const int code = archive_errno(archive.a) == ENOMEM ? kRarNoMemory : kRarBadArchive;
    failPatch(archive, code, why ? why : "", patchPath, code == kRarBadArchive);
  }

  if (!game.valid()) failPatch(archive, kRarCreateError, platform::systemErrorText(errno), patchPath, false);
  Extractor extractor(request, archive, game, vfsMode || workspaceMode ? "patcher\\" : "");
  // VFS mode: the folder of the last file added, removed when it is left
  // empty. It is looked at once the next item is not a file of that same
  // folder (or the archive ends), so that a folder of many files is not
  // removed and made again for every one of them; the folders left in the end
  // are the same.
  std::string addedFolder;
  const auto removeAddedFolderIfEmpty = [&] {
    if (addedFolder.empty()) return;
    // Only this one folder is looked at, not its parents.
    const auto names = platform::listFolder(addedFolder);
    if (!names || names->empty()) {
      removeTree(addedFolder);
      // A later item in it makes it again.
      extractor.forgetFolder(addedFolder.substr(std::string("patcher\\").size()));
    }
    addedFolder.clear();
  };
  const auto windowsName = [](std::string name) {
    for (char &c : name)
      if (c == '/') c = '\\';
    return name;
  };
  for (;;) {
    if (request.stopRequested && request.stopRequested->load()) {
      removeAddedFolderIfEmpty();
      return RarExtractEnd::Stopped;
    }
    archive_entry *entry = nullptr;
    const int r = archive_read_next_header(archive.a, &entry);
    if (r == ARCHIVE_EOF) break;
    const char *pathname = r >= ARCHIVE_WARN ? archive_entry_pathname(entry) : nullptr;
    if (r < ARCHIVE_WARN || !pathname || !*pathname) {
      const char *why = archive_error_string(archive.a);
      failPatch(archive, kRarBadData, why ? why : "unreadable item header", patchPath, true);
    }
    std::string name = pathname;
    while (name.size() > 1 && name.back() == '/')
      name.pop_back();
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    // What is left on disk as a file: devices and pipes are passed over.
    const bool unpackedFile = !folder && (archive_entry_filetype(entry) == AE_IFREG ||
                                          archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry));

    if (!addedFolder.empty()) {
      const std::string diskPath = platform::joinWindowsPath("patcher", windowsName(name));
      const size_t slash = diskPath.rfind('\\');
      if (folder || slash == std::string::npos || diskPath.compare(0, slash, addedFolder) != 0 ||
          slash != addedFolder.size())
        removeAddedFolderIfEmpty();
    }

    if (archive_entry_is_data_encrypted(entry) && !folder) {
      failPatch(archive, kRarMissingPassword, name + ": encrypted items cannot be unpacked", patchPath, false);
    }
    if (isUnsafeName(name)) {
      reportError(0, "Refused to unpack %s from %s: it would be written outside its folder", name.c_str(),
                  patchPath.c_str());
      continue;
    }
    if (request.ownedNames) {
      // Game-folder items are game paths; the others land below "patcher".
      const std::string reserved = request.mode == RarMode::GameFolder
                                       ? reservedNameReason(name, *request.ownedNames)
                                       : reservedWorkspaceItemReason(name, *request.ownedNames);
      if (!reserved.empty()) {
        archive.close();
        reportError(1, "%s", reservedItemMessage(windowsName(name), patchPath, reserved).c_str());
      }
    }
    switch (extractor.extract(entry, name)) {
    case ItemResult::Written:
      break;
    case ItemResult::Refused:
      reportError(0, "Refused to unpack %s from %s: it would be written outside its folder", name.c_str(),
                  patchPath.c_str());
      continue;
    case ItemResult::RefusedLink:
      reportError(0, "Refused to unpack %s from %s: links are not unpacked", name.c_str(), patchPath.c_str());
      continue;
    case ItemResult::Stopped:
      removeAddedFolderIfEmpty();
      return RarExtractEnd::Stopped;
    case ItemResult::Failed:
      failPatch(archive, extractor.failure.code, name + ": " + extractor.failure.detail, patchPath,
                extractor.failure.code == kRarBadData);
    }

    if (vfsMode && unpackedFile) {
      RarItem item;
      item.name = windowsName(name);
      item.diskPath = platform::joinWindowsPath("patcher", item.name);
      item.folder = false;
      if (!request.addToVfs || !request.addToVfs(item)) {
        archive.close();
        reportError(1, "Fatal error : can't compact file \"%s\" in \"%s\" from \"%s\" !", item.name.c_str(),
                    request.vfsArchiveName.c_str(), item.diskPath.c_str());
      }
      platform::deleteFile(item.diskPath);
      // The folder it was in goes when it is left empty (above); the
      // workspace folder itself stays.
      const size_t slash = item.diskPath.rfind('\\');
      const std::string folderPath = slash == std::string::npos ? std::string() : item.diskPath.substr(0, slash);
      if (folderPath != "patcher") addedFolder = folderPath;
    }
    if (workspaceMode && unpackedFile && request.onUnpacked) {
      RarItem item;
      item.name = name;
      for (char &c : item.name)
        if (c == '/') c = '\\';
      item.diskPath = platform::joinWindowsPath("patcher", item.name);
      request.onUnpacked(item);
    }
  }
  removeAddedFolderIfEmpty();
  archive.close();
  if (!request.keepPatchFile) platform::deleteFile(patchPath);
  return RarExtractEnd::Done;
}
