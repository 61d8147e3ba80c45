#include "platform/guarded_folder.h"

#include "platform/random_seed.h"
#include "platform/win/nt_files.h"
#include "platform/win/wide_text.h"
#include "platform/win/win_error.h"
#include "platform/win_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>

// The guarded folder on handles: the game folder is opened once, and every
// name below it is opened relative to the handle of the folder that holds it
// (platform/win/nt_files.h): no path string below the game folder ever
// reaches the system's path parser, names are matched without regard to case
// by the system itself, and a reparse point on the way (a symbolic link, a
// junction) stops the walk with ELOOP. Renames, links and deletes act on
// handles as well.
namespace platform {

namespace {

using win::EntryInfo;
using win::Handle;

HANDLE handleOf(File::Native native) { return reinterpret_cast<HANDLE>(native); }
File::Native nativeOf(HANDLE h) { return reinterpret_cast<File::Native>(h); }

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// A component that names one entry of one folder: never a stream ("a:b"), a
// search pattern or a control character.
bool validName(const std::wstring &name) {
  for (wchar_t c : name)
    if (c < 0x20 || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|')
      return false;
  return !name.empty();
}

bool wideParts(std::string_view relative, std::vector<std::wstring> &out) {
  std::vector<std::string> parts;
  if (!splitGamePath(relative, parts)) return false;
  out.clear();
  for (const std::string &part : parts) {
    out.push_back(win::wide(part));
    if (!validName(out.back())) {
      errno = EINVAL;
      return false;
    }
  }
  return true;
}

// The folder itself again, as a handle of its own.
bool reopen(HANDLE folder, Handle &out) {
  return win::openRelative(folder, L"", kFolderAccess, FILE_OPEN, FILE_DIRECTORY_FILE, out);
}

// Opens the folder NAME in DIR; a reparse point is refused (ELOOP), a file
// too (ENOTDIR).
bool openFolder(HANDLE dir, const std::wstring &name, Handle &out) {
  if (!win::openRelative(dir, name, kFolderAccess, FILE_OPEN, FILE_DIRECTORY_FILE, out)) {
    if (errno == ENOTDIR) {
      EntryInfo info;
      if (win::findEntry(dir, name, &info) && info.reparse()) errno = ELOOP;
    }
    return false;
  }
  EntryInfo info;
  if (!win::queryEntry(out.h, info)) return false;
  if (info.reparse() || !info.folder()) {
    out = Handle();
    errno = info.reparse() ? ELOOP : ENOTDIR;
    return false;
  }
  return true;
}

// Opens the entry NAME of DIR itself (file, folder or reparse point) with
// ACCESS, and tells what it is.
bool openEntry(HANDLE dir, const std::wstring &name, ACCESS_MASK access, Handle &out, EntryInfo &info) {
  return win::openRelative(dir, name, access | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, out) && win::queryEntry(out.h, info);
}

struct Resolved {
  Handle parent;          // the folder holding the leaf (the root itself for an empty path)
  std::string parentPath; // its path relative to the root, '/' between components
  std::wstring leaf;      // the on-disk name when it exists, as spelled otherwise; empty for the root
  bool exists = false;
  EntryInfo info; // the leaf's, when it exists
};

// Walks the first COUNT components as folders below ROOT. CREATE makes
// missing ones as spelled; without it the walk stops at the first missing one
// and REACHED tells how far it came.
bool walkFolders(HANDLE root, const std::vector<std::wstring> &parts, size_t count, bool create, Handle &current,
                 std::string &path, size_t &reached) {
  if (!reopen(root, current)) return false;
  path.clear();
  for (reached = 0; reached < count; ++reached) {
    const std::wstring &part = parts[reached];
    EntryInfo info;
    std::optional<std::wstring> name = win::findEntry(current.h, part, &info);
    if (!name) {
      if (errno != ENOENT) return false;
      if (!create) return true;
      Handle made;
      if (!win::openRelative(current.h, part, kFolderAccess, FILE_CREATE, FILE_DIRECTORY_FILE, made) && errno != EEXIST)
        return false;
      name = part;
    } else if (info.reparse()) {
      errno = ELOOP;
      return false;
    }
    Handle next;
    if (!openFolder(current.h, *name, next)) return false;
    current = std::move(next);
    if (!path.empty()) path += '/';
    path += win::narrow(*name);
  }
  return true;
}

bool resolveBelow(HANDLE root, std::string_view relative, bool create, Resolved &out) {
  if (!root) {
    errno = EBADF;
    return false;
  }
  std::vector<std::wstring> parts;
  if (!wideParts(relative, parts)) return false;
  if (parts.empty()) {
    out.parentPath.clear();
    out.leaf.clear();
    out.exists = true;
    out.info.attributes = FILE_ATTRIBUTE_DIRECTORY;
    return reopen(root, out.parent);
  }
  size_t reached = 0;
  Handle current;
  if (!walkFolders(root, parts, parts.size() - 1, create, current, out.parentPath, reached)) return false;
  if (reached < parts.size() - 1) {
    errno = ENOENT;
    return false;
  }
  const std::optional<std::wstring> leaf = win::findEntry(current.h, parts.back(), &out.info);
  if (!leaf && errno != ENOENT) return false;
  out.exists = leaf.has_value();
  out.leaf = leaf ? *leaf : parts.back();
  out.parent = std::move(current);
  return true;
}

bool openWorkspaceFolder(HANDLE root, Handle &dir, std::string &path) {
  Resolved r;
  if (!resolveBelow(root, kWorkspaceTempFolder, true, r)) return false;
  if (!r.exists) {
    Handle made;
    if (!win::openRelative(r.parent.h, r.leaf, kFolderAccess, FILE_CREATE, FILE_DIRECTORY_FILE, made) &&
        errno != EEXIST)
      return false;
  }
  path = (r.parentPath.empty() ? "" : r.parentPath + "/") + win::narrow(r.leaf);
  return openFolder(r.parent.h, r.leaf, dir);
}

std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random(static_cast<unsigned>(unpredictableSeed()));
  char name[64];
  std::snprintf(name, sizeof name, "part-%d-%u-%08x", processId(), counter.fetch_add(1),
                static_cast<unsigned>(random()));
  return name;
}

bool resolveMove(HANDLE root, std::string_view from, std::string_view to, Resolved &source, Resolved &target) {
  if (!resolveBelow(root, from, false, source)) return false;
  if (source.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  if (!source.exists) {
    errno = ENOENT;
    return false;
  }
  if (!resolveBelow(root, to, false, target)) return false;
  if (target.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  return true;
}

// The change record: the files put in place below each game folder (keyed by
// the folder's final path) since the last makeChangesDurable. Folders are not
// recorded: NTFS journals its folders' entries, so a rename or a new name is
// as durable as the system's last metadata write; there is no flush of a
// folder for a program to ask for.
struct ChangeRecord {
  std::mutex mutex;
  std::map<std::wstring, std::set<std::string>> files;
};
ChangeRecord &changeRecord() {
  static ChangeRecord *const record = new ChangeRecord; // outlives every thread
  return *record;
}

std::wstring rootKey(HANDLE root) {
  wchar_t buffer[1024];
  const DWORD n = ::GetFinalPathNameByHandleW(root, buffer, 1024, FILE_NAME_NORMALIZED);
  return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

void noteFile(HANDLE root, const std::string &path) {
  ChangeRecord &record = changeRecord();
  const std::wstring key = rootKey(root);
  std::lock_guard<std::mutex> lock(record.mutex);
  record.files[key].insert(path);
}

std::string joinPath(const std::string &folder, const std::wstring &leaf) {
  return (folder.empty() ? "" : folder + "/") + win::narrow(leaf);
}

// Flushes the file RELATIVE below ROOT; a file gone meanwhile (renamed away,
// deleted) or a folder needs nothing.
bool flushBelow(HANDLE root, const std::string &relative) {
  Resolved r;
  if (!resolveBelow(root, relative, false, r)) return errno == ENOENT;
  if (r.leaf.empty() || !r.exists || r.info.folder() || r.info.reparse()) return true;
  Handle h;
  if (!win::openRelative(r.parent.h, r.leaf, GENERIC_WRITE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h))
    return errno == ENOENT;
  return ::FlushFileBuffers(h.h) || win::failWithLastError();
}

// Renames the entry open as SOURCE to LEAF in the folder PARENT (below ROOT),
// replacing a file there. The system refuses to replace a file that is open
// elsewhere (the main archive the run reads, a file the game holds), which a
// POSIX rename does not: such a file is first moved aside into the workspace
// folder (an open file may be renamed) and deleted once the new one has its
// name; should the second rename fail, it is moved back.
bool replaceByRename(HANDLE root, HANDLE source, HANDLE parent, const std::wstring &leaf) {
  if (win::renameHandle(source, parent, leaf, true)) return true;
  if (errno != EACCES) return false;
  const int refused = errno;
  Handle old;
  EntryInfo info;
  if (!openEntry(parent, leaf, DELETE, old, info) || info.folder()) {
    errno = refused;
    return false;
  }
  Handle workspace;
  std::string workspacePath;
  if (!openWorkspaceFolder(root, workspace, workspacePath)) return false;
  std::wstring aside;
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside = win::wide(temporaryName());
    if (win::renameHandle(old.h, workspace.h, aside, false)) break;
    if (errno != EEXIST) return false;
    aside.clear();
  }
  if (aside.empty()) return false;
  if (!win::renameHandle(source, parent, leaf, false)) {
    const int saved = errno;
    win::renameHandle(old.h, parent, leaf, false);
    errno = saved;
    return false;
  }
  win::deleteHandle(old.h); // goes when its last handle closes, or with the workspace at the next start
  return true;
}

// Deletes everything in the folder open as DIR; reparse points are removed,
// never followed.
bool emptyFolder(HANDLE dir) {
  std::vector<std::wstring> names;
  if (!win::listEntries(dir, names)) return false;
  bool ok = true;
  int firstError = 0;
  for (const std::wstring &name : names) {
    Handle child;
    EntryInfo info;
    bool done = openEntry(dir, name, DELETE | FILE_LIST_DIRECTORY, child, info);
    if (!done && errno == ENOENT) continue;
    if (done && info.folder() && !info.reparse()) done = emptyFolder(child.h);
    if (done) done = win::deleteHandle(child.h);
    if (!done && ok) {
      firstError = errno;
      ok = false;
    }
  }
  if (!ok) errno = firstError;
  return ok;
}

// The file entry RELATIVE names below ROOT: never the folder itself, never a
// link or junction in its place when it is there.
bool resolveFileEntry(HANDLE root, std::string_view relative, Resolved &r) {
  if (!resolveBelow(root, relative, false, r)) return false;
  if (r.leaf.empty()) {
    errno = EISDIR;
    return false;
  }
  if (r.exists && r.info.reparse()) {
    errno = ELOOP;
    return false;
  }
  return true;
}

// The opened file H as a File, unless a link took its place since it was
// resolved.
File fileUnlessLink(Handle &h) {
  EntryInfo info;
  if (!win::queryEntry(h.h, info)) return File();
  if (info.reparse()) {
    errno = ELOOP;
    return File();
  }
  return File(nativeOf(h.release()));
}

} // namespace

GuardedFolder::GuardedFolder(const std::string &absolute) : path_(absolute) {
  const HANDLE h = ::CreateFileW(win::wide(absolute).c_str(), kFolderAccess | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    win::failWithLastError();
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    errno = ENOTDIR;
    return;
  }
  fd_ = nativeOf(h);
}

GuardedFolder GuardedFolder::current() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH + 1, buffer);
  if (n > 0 && n <= MAX_PATH) return GuardedFolder(win::narrow(std::wstring(buffer, n)));
  std::wstring longer(n, L'\0');
  const DWORD m = ::GetCurrentDirectoryW(n, &longer[0]);
  longer.resize(m < n ? m : 0);
  return GuardedFolder(longer.empty() ? std::string(".") : win::narrow(longer));
}

GuardedFolder::GuardedFolder(GuardedFolder &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = File::kInvalid;
}

GuardedFolder &GuardedFolder::operator=(GuardedFolder &&other) noexcept {
  if (this != &other) {
    if (fd_ != File::kInvalid) ::CloseHandle(handleOf(fd_));
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = File::kInvalid;
  }
  return *this;
}

GuardedFolder::~GuardedFolder() {
  if (fd_ == File::kInvalid) return;
  const int saved = errno;
  ::CloseHandle(handleOf(fd_));
  errno = saved;
}

// Nothing to force: there is one way to walk here.
void GuardedFolder::forceWalkForTesting(bool) {}

std::optional<std::string> GuardedFolder::resolve(std::string_view relative) const {
  std::vector<std::wstring> parts;
  if (!valid()) {
    errno = EBADF;
    return std::nullopt;
  }
  if (!wideParts(relative, parts)) return std::nullopt;
  if (parts.empty()) return std::string();
  Handle current;
  std::string path;
  size_t reached = 0;
  if (!walkFolders(handleOf(fd_), parts, parts.size() - 1, false, current, path, reached)) return std::nullopt;
  if (reached == parts.size() - 1) {
    const std::optional<std::wstring> leaf = win::findEntry(current.h, parts.back());
    if (!leaf && errno != ENOENT) return std::nullopt;
    if (!path.empty()) path += '/';
    path += win::narrow(leaf ? *leaf : parts.back());
    return path;
  }
  for (size_t i = reached; i < parts.size(); ++i) {
    if (!path.empty()) path += '/';
    path += win::narrow(parts[i]);
  }
  return path;
}

bool GuardedFolder::createFolders(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(handleOf(fd_), relative, true, r)) return false;
  if (r.leaf.empty()) return true;
  if (!r.exists) {
    Handle made;
    if (win::openRelative(r.parent.h, r.leaf, kFolderAccess, FILE_CREATE, FILE_DIRECTORY_FILE, made)) return true;
    if (errno != EEXIST) return false;
  }
  Handle folder;
  return openFolder(r.parent.h, r.leaf, folder);
}

File GuardedFolder::openForReading(std::string_view relative) const {
  Resolved r;
  if (!resolveFileEntry(handleOf(fd_), relative, r)) return File();
  Handle h;
  if (!win::openRelative(r.parent.h, r.leaf, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h)) return File();
  return fileUnlessLink(h);
}

File GuardedFolder::openForAppending(std::string_view relative) const {
  Resolved r;
  if (!resolveFileEntry(handleOf(fd_), relative, r)) return File();
  // Append-only data access: every write goes to the end, as O_APPEND; read
  // access for the lock a run lock takes.
  Handle h;
  if (!win::openRelative(r.parent.h, r.leaf, FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_OPEN_IF,
                         FILE_NON_DIRECTORY_FILE, h))
    return File();
  return fileUnlessLink(h);
}

File GuardedFolder::openForLocking(std::string_view relative) const {
  Resolved r;
  if (!resolveFileEntry(handleOf(fd_), relative, r)) return File();
  Handle h;
  if (!win::openRelative(r.parent.h, r.leaf, GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, h)) {
    if (errno != EACCES) return File();
    // A folder that cannot be written: an existing file is locked for reading.
    const int saved = errno;
    if (!win::openRelative(r.parent.h, r.leaf, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h)) {
      if (errno == ENOENT) errno = saved;
      return File();
    }
  }
  return fileUnlessLink(h);
}

std::optional<EntryStat> GuardedFolder::stat(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(handleOf(fd_), relative, false, r)) return std::nullopt;
  if (!r.exists) {
    errno = ENOENT;
    return std::nullopt;
  }
  EntryStat out;
  out.size = r.info.folder() ? 0 : r.info.size;
  if (r.info.reparse())
    out.type = EntryType::Link;
  else if (r.info.folder())
    out.type = EntryType::Folder;
  else if (r.info.attributes & FILE_ATTRIBUTE_DEVICE)
    out.type = EntryType::Other;
  else
    out.type = EntryType::File;
  return out;
}

std::optional<std::vector<std::string>> GuardedFolder::listFolder(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(handleOf(fd_), relative, false, r)) return std::nullopt;
  Handle folder;
  if (r.leaf.empty())
    folder = std::move(r.parent);
  else if (!openFolder(r.parent.h, r.leaf, folder))
    return std::nullopt;
  std::vector<std::wstring> wide;
  if (!win::listEntries(folder.h, wide)) return std::nullopt;
  std::vector<std::string> names;
  for (const std::wstring &name : wide)
    names.push_back(win::narrow(name));
  std::sort(names.begin(), names.end());
  return names;
}

TempFile GuardedFolder::createTemporary() const {
  TempFile temp;
  Handle dir;
  std::string dirPath;
  if (!openWorkspaceFolder(handleOf(fd_), dir, dirPath)) return temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporaryName();
    Handle file;
    if (!win::openRelative(dir.h, win::wide(name), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
                           FILE_NON_DIRECTORY_FILE, file)) {
      if (errno == EEXIST) continue;
      return temp;
    }
    return adoptTemporary(nativeOf(file.release()), nativeOf(dir.release()), name, dirPath + "/" + name);
  }
  errno = EEXIST;
  return temp;
}

TempFile GuardedFolder::adoptTemporary(File::Native fd, File::Native dirFd, const std::string &name,
                                       std::string path) const {
  TempFile temp;
  temp.file_ = File(fd);
  temp.dirFd_ = dirFd;
  temp.name_ = name;
  temp.path_ = std::move(path);
  Handle root;
  if (reopen(handleOf(fd_), root))
    temp.rootFd_ = nativeOf(root.release());
  else
    temp.discard(); // deletes the file and closes both handles
  return temp;
}

TempFile GuardedFolder::takeAsTemporary(std::string_view relative) const {
  TempFile temp;
  Resolved r;
  if (!resolveBelow(handleOf(fd_), relative, false, r)) return temp;
  if (r.leaf.empty() || !r.exists) {
    errno = r.leaf.empty() ? EISDIR : ENOENT;
    return temp;
  }
  Handle file;
  EntryInfo info;
  if (!openEntry(r.parent.h, r.leaf, GENERIC_READ | GENERIC_WRITE | DELETE, file, info)) return temp;
  if (info.reparse() || info.folder()) {
    errno = info.reparse() ? ELOOP : EISDIR;
    return temp;
  }
  Handle dir;
  std::string dirPath;
  if (!openWorkspaceFolder(handleOf(fd_), dir, dirPath)) return temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporaryName();
    if (!win::renameHandle(file.h, dir.h, win::wide(name), false)) {
      if (errno == EEXIST) continue;
      return temp;
    }
    // The same handle, moved: open for writing at its start.
    return adoptTemporary(nativeOf(file.release()), nativeOf(dir.release()), name, dirPath + "/" + name);
  }
  errno = EEXIST;
  return temp;
}

bool GuardedFolder::writeFileAtomically(std::string_view relative, std::string_view content) const {
  TempFile temp = createTemporary();
  if (!temp.valid()) return false;
  if (!temp.write(content.data(), content.size()) || !temp.file().sync()) {
    temp.discard();
    return false;
  }
  return temp.commit(relative, CommitMode::Replace);
}

bool GuardedFolder::makeChangesDurable(std::string *failedPath) const {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  ChangeRecord &record = changeRecord();
  const std::wstring key = rootKey(handleOf(fd_));
  std::set<std::string> files;
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    files.swap(record.files[key]);
  }
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (flushBelow(handleOf(fd_), *it)) continue;
    if (failedPath) *failedPath = *it;
    const int saved = errno;
    // What was not flushed stays recorded for the next call.
    std::lock_guard<std::mutex> lock(record.mutex);
    record.files[key].insert(it, files.end());
    errno = saved;
    return false;
  }
  return true;
}

bool GuardedFolder::flushFile(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(handleOf(fd_), relative, false, r)) return false;
  if (r.leaf.empty() || !r.exists) {
    errno = r.leaf.empty() ? EISDIR : ENOENT;
    return false;
  }
  Handle h;
  if (!win::openRelative(r.parent.h, r.leaf, GENERIC_WRITE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h)) return false;
  return ::FlushFileBuffers(h.h) || win::failWithLastError();
}

void GuardedFolder::noteChangedFile(std::string_view relative) const {
  std::vector<std::wstring> parts;
  if (valid() && wideParts(relative, parts) && !parts.empty()) {
    std::string path;
    for (const std::wstring &part : parts)
      path = joinPath(path, part);
    noteFile(handleOf(fd_), path);
  }
}

bool GuardedFolder::rename(std::string_view from, std::string_view to, CommitMode mode) const {
  Resolved source, target;
  if (!resolveMove(handleOf(fd_), from, to, source, target)) return false;
  Handle h;
  EntryInfo info;
  if (!openEntry(source.parent.h, source.leaf, DELETE, h, info)) return false;
  if (mode == CommitMode::Replace && target.exists && target.info.folder() && !target.info.reparse() &&
      !info.folder()) {
    errno = EISDIR; // a file never replaces a folder; the system would say "access denied"
    return false;
  }
  const bool moved = mode == CommitMode::Replace && !info.folder()
                         ? replaceByRename(handleOf(fd_), h.h, target.parent.h, target.leaf)
                         : win::renameHandle(h.h, target.parent.h, target.leaf, mode == CommitMode::Replace);
  if (!moved) return false;
  if (!info.folder()) noteFile(handleOf(fd_), joinPath(target.parentPath, target.leaf));
  return true;
}

bool GuardedFolder::linkFile(std::string_view from, std::string_view to) const {
  Resolved source, target;
  if (!resolveMove(handleOf(fd_), from, to, source, target)) return false;
  if (target.exists) {
    errno = EEXIST;
    return false;
  }
  Handle h;
  EntryInfo info;
  if (!openEntry(source.parent.h, source.leaf, FILE_WRITE_ATTRIBUTES, h, info)) return false;
  if (info.reparse() || info.folder()) {
    errno = info.reparse() ? ELOOP : EPERM;
    return false;
  }
  if (!win::linkHandle(h.h, target.parent.h, target.leaf)) return false;
  noteFile(handleOf(fd_), joinPath(target.parentPath, target.leaf));
  return true;
}

bool GuardedFolder::deleteFile(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(handleOf(fd_), relative, false, r)) return false;
  if (r.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  if (!r.exists) {
    errno = ENOENT;
    return false;
  }
  Handle h;
  EntryInfo info;
  if (!openEntry(r.parent.h, r.leaf, DELETE, h, info)) return false;
  if (info.folder() && !info.reparse()) {
    errno = EISDIR;
    return false;
  }
  return win::deleteHandle(h.h);
}

bool GuardedFolder::deleteTree(std::string_view relative) const {
  Resolved r;
  if (!resolveBelow(handleOf(fd_), relative, false, r)) return false;
  if (r.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  if (!r.exists) {
    errno = ENOENT;
    return false;
  }
  Handle h;
  EntryInfo info;
  if (!openEntry(r.parent.h, r.leaf, DELETE | FILE_LIST_DIRECTORY, h, info)) return false;
  if (!info.folder() || info.reparse()) return win::deleteHandle(h.h);
  const bool emptied = emptyFolder(h.h);
  if (!win::deleteHandle(h.h)) return false;
  if (!emptied) errno = EIO;
  return emptied;
}

void TempFile::discard() {
  const int saved = errno;
  if (!name_.empty()) {
    if (file_.valid()) {
      win::deleteHandle(handleOf(file_.native()));
    } else if (dirFd_ != File::kInvalid) {
      Handle h;
      EntryInfo info;
      if (openEntry(handleOf(dirFd_), win::wide(name_), DELETE, h, info)) win::deleteHandle(h.h);
    }
  }
  file_.close();
  if (dirFd_ != File::kInvalid) ::CloseHandle(handleOf(dirFd_));
  if (rootFd_ != File::kInvalid) ::CloseHandle(handleOf(rootFd_));
  dirFd_ = File::kInvalid;
  rootFd_ = File::kInvalid;
  name_.clear();
  errno = saved;
}

// Files go to the disk at the durable step (FlushFileBuffers on each).
void TempFile::beginWriteOut(std::string_view) {}

bool TempFile::renameInto(std::string_view target, CommitMode mode) {
  Resolved r;
  if (!resolveBelow(handleOf(rootFd_), target, false, r)) return false;
  if (r.leaf.empty()) {
    errno = EPERM;
    return false;
  }
  // Renamed by a handle of its own: the temporary file never left the
  // workspace folder, so its name there is ours.
  Handle h;
  EntryInfo info;
  if (!openEntry(handleOf(dirFd_), win::wide(name_), DELETE, h, info)) return false;
  if (info.reparse() || info.folder()) {
    errno = ELOOP;
    return false;
  }
  // A file never replaces a folder; the system would say "access denied".
  if (r.exists && r.info.folder() && !r.info.reparse()) {
    errno = EISDIR;
    return false;
  }
  const bool moved = mode == CommitMode::Replace ? replaceByRename(handleOf(rootFd_), h.h, r.parent.h, r.leaf)
                                                 : win::renameHandle(h.h, r.parent.h, r.leaf, false);
  if (!moved) return false;
  // A copy kept in the workspace folder is scratch until it leaves it.
  const std::string placed = joinPath(r.parentPath, r.leaf);
  if (placed.compare(0, 12, "patcher/tmp/") != 0 && placed != "patcher/tmp") noteFile(handleOf(rootFd_), placed);
  return true;
}

} // namespace platform
