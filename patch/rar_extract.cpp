#include "patch/rar_extract.h"

#include "patch/local_names.h"

#include "app/report.h"
#include "patch/remove_tree.h"
#include "patch/run_lock.h"
#include "platform/file_ops.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace fs = std::filesystem;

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

enum class ItemResult { Written, Refused, Stopped, Failed };

struct ItemFailure {
  int code = kRarSuccess;
  std::string detail;
};

class Extractor {
public:
  Extractor(const RarExtractRequest &request, OpenArchive &archive, std::string root)
      : request_(request), archive_(archive), root_(std::move(root)) {
    char buf[PATH_MAX];
    if (::realpath(root_.c_str(), buf)) realRoot_ = buf;
  }

  ItemFailure failure;

  // A folder below the destination was removed (VFS mode): it and every
  // folder below it must be made again by a later item.
  void forgetFolder(const std::string &nativeFolder) {
    const std::string prefix = nativeFolder + "/";
    for (auto it = checkedFolders_.begin(); it != checkedFolders_.end();) {
      if (*it == nativeFolder || it->compare(0, prefix.size(), prefix) == 0)
        it = checkedFolders_.erase(it);
      else
        ++it;
    }
  }

  ItemResult extract(archive_entry *entry, const std::string &name) {
    const mode_t type = archive_entry_filetype(entry);
    const char *hardlink = archive_entry_hardlink(entry);
    if (type == AE_IFDIR) return makeFolder(name);
    if (hardlink) return copyHardlink(entry, name, hardlink);
    if (type == AE_IFLNK) return makeLink(entry, name);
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

  // A folder below the destination, following no link that points out of it.
  bool inside(const std::string &folder) const {
    char buf[PATH_MAX];
    if (realRoot_.empty() || !::realpath(folder.c_str(), buf)) return false;
    const std::string real = buf;
    if (real == realRoot_) return true;
    const std::string prefix = realRoot_ == "/" ? realRoot_ : realRoot_ + "/";
    return real.compare(0, prefix.size(), prefix) == 0;
  }

  // Creates every folder of the relative path REL below the root. Refused
  // (false with refused set) when one of them leads out of the destination.
  bool makeFolders(const std::string &rel, bool &refused) {
    refused = false;
    std::string path = root_;
    size_t start = 0;
    while (start < rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      if (end > start) {
        path += "/" + rel.substr(start, end - start);
        if (checkedFolders_.count(path)) {
          start = end + 1;
          continue;
        }
        if (::mkdir(path.c_str(), 0755) != 0) {
          if (errno != EEXIST) return false;
          struct stat st;
          if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
          }
        }
        if (!inside(path)) {
          refused = true;
          return false;
        }
        checkedFolders_.insert(path);
      }
      start = end + 1;
    }
    return true;
  }

  // The workspace's temporary folder, on the game folder's file system so
  // that putting an item in place is one rename; a killed run's leftovers
  // there are removed by the next start.
  static std::string temporaryFolder() {
    platform::createFolder("patcher");
    platform::createFolder(kWorkspaceTempPath);
    return platform::nativePath(kWorkspaceTempPath);
  }

  static std::string parentOf(const std::string &name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
  }

  ItemResult makeFolder(const std::string &name) {
    bool refused = false;
    if (!makeFolders(name, refused)) {
      if (refused) return ItemResult::Refused;
      return fail(kRarCreateError, platform::systemErrorText(errno));
    }
    return ItemResult::Written;
  }

  // Prepares the folder for NAME and a temporary file beside the target.
  ItemResult openTemporary(const std::string &name, std::string &temp, int &fd) {
    bool refused = false;
    if (!makeFolders(parentOf(name), refused)) {
      if (refused) return ItemResult::Refused;
      return fail(kRarCreateError, platform::systemErrorText(errno));
    }
    temp = temporaryFolder() + "/rar-XXXXXX";
    fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return fail(kRarCreateError, platform::systemErrorText(errno));
    return ItemResult::Written;
  }

  ItemResult putInPlace(const std::string &temp, const std::string &name) {
    const std::string target = root_ + "/" + name;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int code = errno;
      ::unlink(temp.c_str());
      return fail(kRarCreateError, target + ": " + platform::systemErrorText(code));
    }
    return ItemResult::Written;
  }

  // VFS mode: the copy is written under its own name. It is handed to the
  // VFS archive only once complete, a failed or stopped one is deleted, and
  // one left by a killed process is written over by the next run.
  ItemResult openDirect(const std::string &name, std::string &path, int &fd) {
    bool refused = false;
    if (!makeFolders(parentOf(name), refused)) {
      if (refused) return ItemResult::Refused;
      return fail(kRarCreateError, platform::systemErrorText(errno));
    }
    path = root_ + "/" + name;
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    fd = ::open(path.c_str(), flags, 0644);
    // A link of that name (an earlier item) is replaced, never followed.
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return fail(kRarCreateError, path + ": " + platform::systemErrorText(errno));
    return ItemResult::Written;
  }

  ItemResult writeFile(archive_entry *entry, const std::string &name) {
    // A copy for the VFS archive is only read once and deleted: no temporary
    // name, mode or time is needed for it.
    const bool keptOnDisk = request_.mode != RarMode::Vfs;
    std::string temp;
    int fd = -1;
    ItemResult opened = keptOnDisk ? openTemporary(name, temp, fd) : openDirect(name, temp, fd);
    if (opened != ItemResult::Written) return opened;

    auto abandon = [&](ItemResult result) {
      ::close(fd);
      ::unlink(temp.c_str());
      return result;
    };
    std::int64_t position = 0;
    for (;;) {
      if (stopRequested()) return abandon(ItemResult::Stopped);
      const void *block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(archive_.a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        const char *why = archive_error_string(archive_.a);
        fail(kRarBadData, why ? why : "damaged data");
        return abandon(ItemResult::Failed);
      }
      if (offset != position && ::lseek(fd, offset, SEEK_SET) < 0) {
        fail(kRarWriteError, platform::systemErrorText(errno));
        return abandon(ItemResult::Failed);
      }
      const char *data = static_cast<const char *>(block);
      size_t left = size;
      while (left > 0) {
        const ssize_t w = ::write(fd, data, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          fail(kRarWriteError, platform::systemErrorText(errno));
          return abandon(ItemResult::Failed);
        }
        data += w;
        left -= static_cast<size_t>(w);
      }
      position = offset + static_cast<std::int64_t>(size);
    }
    // A file that ends in a hole still gets its full size.
    const std::int64_t fullSize = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : position;
    if (fullSize > position && ::ftruncate(fd, fullSize) != 0) {
      fail(kRarWriteError, platform::systemErrorText(errno));
      return abandon(ItemResult::Failed);
    }
    mode_t mode = archive_entry_perm(entry) & 0755;
    if ((mode & 0600) != 0600) mode |= 0644;
    if (keptOnDisk) ::fchmod(fd, mode);
    if (keptOnDisk && archive_entry_mtime_is_set(entry)) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = archive_entry_mtime(entry);
      times[1].tv_nsec = archive_entry_mtime_nsec(entry);
      ::futimens(fd, times);
    }
    if (::close(fd) != 0) {
      const int code = errno;
      ::unlink(temp.c_str());
      return fail(kRarWriteError, platform::systemErrorText(code));
    }
    return keptOnDisk ? putInPlace(temp, name) : ItemResult::Written;
  }

  // A link is made only when it points to a place inside the destination.
  ItemResult makeLink(archive_entry *entry, const std::string &name) {
    const char *target = archive_entry_symlink(entry);
    if (!target || !*target) return ItemResult::Refused;
    const std::string linkTarget = target;
    if (linkTarget[0] == '/') return ItemResult::Refused;
    const std::string resolved = (fs::path(parentOf(name)) / linkTarget).lexically_normal().generic_string();
    if (platform::escapesBase(resolved)) return ItemResult::Refused;
    bool refused = false;
    if (!makeFolders(parentOf(name), refused)) {
      if (refused) return ItemResult::Refused;
      return fail(kRarCreateError, platform::systemErrorText(errno));
    }
    const std::string temp =
        temporaryFolder() + "/link-" + std::to_string(::getpid()) + "-" + std::to_string(++linkCounter_);
    ::unlink(temp.c_str());
    if (::symlink(linkTarget.c_str(), temp.c_str()) != 0)
      return fail(kRarCreateError, platform::systemErrorText(errno));
    checkedFolders_.clear(); // a folder path may lead through the new link
    return putInPlace(temp, name);
  }

  // A hard link to an item unpacked before: a copy of it.
  ItemResult copyHardlink(archive_entry *, const std::string &name, const std::string &source) {
    if (platform::escapesBase(source) || source.empty()) return ItemResult::Refused;
    const std::string from = root_ + "/" + source;
    if (!inside(parentOf(from).empty() ? root_ : fs::path(from).parent_path().string())) return ItemResult::Refused;
    std::string temp;
    int fd = -1;
    ItemResult opened = openTemporary(name, temp, fd);
    if (opened != ItemResult::Written) return opened;
    ::close(fd);
    std::error_code ec;
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      ::unlink(temp.c_str());
      return fail(kRarCreateError, from + ": " + ec.message());
    }
    return putInPlace(temp, name);
  }

  const RarExtractRequest &request_;
  OpenArchive &archive_;
  std::string root_;
  std::string realRoot_;
  // Folders made or found inside the destination during this extraction.
  std::unordered_set<std::string> checkedFolders_;
  unsigned linkCounter_ = 0;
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
  const std::string nativePatch = platform::nativePath(patchPath);
  const bool vfsMode = request.mode == RarMode::Vfs;
  const bool workspaceMode = request.mode == RarMode::Workspace;
  const std::string root = vfsMode || workspaceMode ? "patcher" : ".";
  Utf8LocaleScope utf8;

  OpenArchive archive;
  archive.fd = ::open(nativePatch.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive.fd < 0) failPatch(archive, kRarOpenError, platform::systemErrorText(errno), patchPath, false);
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

  Extractor extractor(request, archive, root);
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
      extractor.forgetFolder(platform::nativePath(addedFolder));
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
