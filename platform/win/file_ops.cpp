/*
 * Carries out file and folder operations on paths, choosing the route by the form of the path.
 * Relative ones open the working folder anew as a GuardedFolder on each call, so enterFolder
 * changes what later relative paths mean. Absolute ones go to Win32 or std::filesystem. A move or
 * replace with one absolute path takes the unguarded route for both.
 */
#include "platform/file_ops.h"

#include "platform/file.h"
#include "platform/guarded_folder.h"
#include "platform/win/wide_text.h"
#include "platform/win/win_error.h"

#include <cerrno>
#include <filesystem>
#include <windows.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Relative paths are game paths: they go through the guarded folder.
// Absolute paths (operators' files named on a tool's command line) are taken
// exactly as they are.
bool isAbsolute(const std::string &path) { return isAbsolutePath(path); }

std::optional<EntryStat> entryStat(const std::string &path) {
  if (!isAbsolute(path)) return GuardedFolder::current().stat(path);
  // Describes a link itself, not its target. On this route a link shows up as File or Folder by
  // its attributes, while the guarded folder reports Link.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(win::wide(path).c_str(), GetFileExInfoStandard, &data)) {
    win::failWithLastError();
    return std::nullopt;
  }
  EntryStat out;
  out.size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    out.type = EntryType::Folder;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
    out.type = EntryType::Other;
  else
    out.type = EntryType::File;
  return out;
}

} // namespace

// "C:\x", "C:/x", "\\server\x" and "/x" (the current drive's root).
bool isAbsolutePath(const std::string &path) {
  // "C:x" without a separator is not absolute, since it depends on the drive's current folder.
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
  return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

CreateFolderResult createFolder(const std::string &path) {
  if (isAbsolute(path)) {
    if (::CreateDirectoryW(win::wide(path).c_str(), nullptr)) return CreateFolderResult::Created;
    win::failWithLastError();
    return errno == EEXIST ? CreateFolderResult::AlreadyExists : CreateFolderResult::Failed;
  }
  const GuardedFolder game = GuardedFolder::current();
  // Anything already there counts, a file as well as a folder.
  if (game.stat(path)) {
    errno = EEXIST;
    return CreateFolderResult::AlreadyExists;
  }
  // Only "not there" lets the work go on; a refused link or a denied access must not be taken for
  // a free name.
  if (errno != ENOENT) return CreateFolderResult::Failed;
  // Trailing separators go first, or the parent of "a/b/" would come out as "a/b", the folder
  // still to be made, instead of "a".
  std::string folder = path;
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
    folder.pop_back();
  const size_t slash = folder.find_last_of("/\\");
  if (slash != std::string::npos) {
    // createFolders would make missing parents too; this check keeps the relative route like
    // CreateDirectoryW, which makes the last folder only.
    const auto parent = game.stat(folder.substr(0, slash));
    if (!parent || parent->type != EntryType::Folder) {
      if (parent) errno = ENOTDIR;
      return CreateFolderResult::Failed;
    }
  }
  return game.createFolders(path) ? CreateFolderResult::Created : CreateFolderResult::Failed;
}

bool moveFile(const std::string &from, const std::string &to) {
  if (isAbsolute(from) || isAbsolute(to))
    return ::MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), 0) || win::failWithLastError();
  return GuardedFolder::current().rename(from, to, CommitMode::NoReplace);
}

bool replaceFile(const std::string &from, const std::string &to) {
  if (isAbsolute(from) || isAbsolute(to)) return renamePath(from, to);
  return GuardedFolder::current().rename(from, to, CommitMode::Replace);
}

bool deleteFile(const std::string &path) {
  if (isAbsolute(path)) return deletePath(path);
  return GuardedFolder::current().deleteFile(path);
}

bool deleteTree(const std::string &path) {
  if (!isAbsolute(path)) return GuardedFolder::current().deleteTree(path);
  std::error_code ec;
  const fs::path p(win::wide(path));
  // symlink_status looks at the link itself, so a dangling link is still found and removed.
  if (!fs::exists(fs::symlink_status(p, ec))) {
    errno = ENOENT;
    return false;
  }
  fs::remove_all(p, ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  return true;
}

// False also when the entry cannot be examined, for example for lack of access; errno tells which.
bool pathExists(const std::string &path) { return entryStat(path).has_value(); }

bool isFolder(const std::string &path) {
  const auto st = entryStat(path);
  return st && st->type == EntryType::Folder;
}

std::optional<std::uint64_t> fileSize(const std::string &path) {
  const auto st = entryStat(path);
  if (!st) return std::nullopt;
  if (st->type != EntryType::File) {
    errno = EISDIR;
    return std::nullopt;
  }
  return st->size;
}

// The guarded route returns the names sorted; the absolute one keeps the order the system gives.
// An error midway drops the names gathered so far.
std::optional<std::vector<std::string>> listFolder(const std::string &path) {
  if (!isAbsolute(path)) return GuardedFolder::current().listFolder(path);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(fs::path(win::wide(path)), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(win::narrow(it->path().filename().wstring()));
  if (ec) {
    errno = ec.value();
    return std::nullopt;
  }
  return names;
}

std::string programFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0) return currentFolder();
    // A result equal to the buffer's size means the path was cut, so the buffer doubles (260, 520,
    // ...) until it fits.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return win::narrow(fs::path(buffer).parent_path().wstring());
}

bool enterFolder(const std::string &path) {
  return ::SetCurrentDirectoryW(win::wide(path).c_str()) || win::failWithLastError();
}

std::string currentFolder() {
  // Asked with no buffer, the call returns the size including the closing null; the second call
  // returns the length without it. "C:\x" gives 5, then 4.
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::string();
  std::wstring buffer(n, L'\0');
  const DWORD m = ::GetCurrentDirectoryW(n, &buffer[0]);
  // M reaches N only if the folder changed to a longer path between the two calls; the buffer is
  // then not valid and the result is empty.
  buffer.resize(m < n ? m : 0);
  return win::narrow(buffer);
}

} // namespace platform
