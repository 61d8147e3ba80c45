#pragma once
// The native file calls the guarded folder is built on: every name is opened
// relative to a folder handle (RootDirectory), matched without regard to case
// by the system, and never through a reparse point (a symbolic link, a
// junction, a mount point): FILE_OPEN_REPARSE_POINT opens the point itself,
// and its attribute tag refuses it.
#include <windows.h>

#include <winternl.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::win {

// A handle that closes itself.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(Handle &&o) noexcept : h(o.h) { o.h = nullptr; }
  Handle &operator=(Handle &&o) noexcept;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle();
  HANDLE release() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
  bool valid() const { return h != nullptr; }
};

// NtCreateFile of NAME below DIR (an empty NAME: DIR itself), case-insensitive,
// synchronous, the reparse point itself rather than its target. False with
// errno set (and the status kept) on failure.
bool openRelative(HANDLE dir, const std::wstring &name, ACCESS_MASK access, ULONG disposition, ULONG options,
                  Handle &out, ULONG *action = nullptr);

struct EntryInfo {
  ULONG attributes = 0;
  ULONG reparseTag = 0;
  std::uint64_t size = 0;
  bool folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool reparse() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};
// What the open handle H is.
bool queryEntry(HANDLE h, EntryInfo &out);

// The entry NAME of the folder DIR as spelled on disk, matched without regard
// to case, and what it is; none (errno ENOENT) when there is no such entry.
std::optional<std::wstring> findEntry(HANDLE dir, const std::wstring &name, EntryInfo *info = nullptr);

// The names in the folder DIR, without "." and "..".
bool listEntries(HANDLE dir, std::vector<std::wstring> &names);

// Renames or links the file open as H (opened with DELETE for a rename) to
// NAME in the folder TODIR.
bool renameHandle(HANDLE h, HANDLE toDir, const std::wstring &name, bool replace);
bool linkHandle(HANDLE h, HANDLE toDir, const std::wstring &name);
// Deletes the entry open as H (opened with DELETE): at once where the system
// can (POSIX semantics), else once its last handle is closed.
bool deleteHandle(HANDLE h);

// False with errno set from STATUS.
bool failStatus(NTSTATUS status);

} // namespace platform::win
