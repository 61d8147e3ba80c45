/*
 * Opens, queries, lists, renames, links and deletes files and directories through handles, naming
 * things relative to an open directory handle instead of by full path. Callers get a Handle from
 * openRelative and pass its raw value to the other functions; both directory searches also go
 * through openRelative to get a private handle. Failing NT statuses pass through failStatus, which
 * turns the common ones into errno values and returns false. Rename and delete first ask for POSIX
 * semantics and fall back to the classic request when the system does not know the newer one.
 */
#include "platform/win/nt_files.h"

#include "platform/win/win_error.h"

#include <cerrno>
#include <cstring>

// Declared by the driver kit's headers only.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID ApcContext,
                                               PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                                               PUNICODE_STRING FileName, BOOLEAN RestartScan);

namespace platform::win {

namespace {

// NTSTATUS is signed, so codes with the top bit set, including warnings such as this one, are
// negative. Code that expects one as a normal outcome has to test for it before its general status
// < 0 check.
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
constexpr NTSTATUS kIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS kNotEmpty = static_cast<NTSTATUS>(0xC0000101L);
constexpr NTSTATUS kDiskFull = static_cast<NTSTATUS>(0xC000007FL);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056L);
constexpr NTSTATUS kStoppedOnSymlink = static_cast<NTSTATUS>(0x8000002DL);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002L);

constexpr FILE_INFORMATION_CLASS kDispositionEx = static_cast<FILE_INFORMATION_CLASS>(64);
// deleteHandle combines these bits into 0x13.
constexpr ULONG kDispositionDelete = 0x1, kDispositionPosix = 0x2, kDispositionIgnoreReadOnly = 0x10;

// The result borrows the string's buffer, so s must outlive it and stay unmodified. Lengths are in
// bytes and leave out the terminator: "abc" gives 6.
UNICODE_STRING unicode(const std::wstring &s) {
  UNICODE_STRING u;
  u.Buffer = const_cast<PWSTR>(s.c_str());
  u.Length = static_cast<USHORT>(s.size() * sizeof(wchar_t));
  u.MaximumLength = u.Length;
  return u;
}

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION share this layout.
bool setName(HANDLE h, HANDLE toDir, const std::wstring &name, bool replace, FILE_INFORMATION_CLASS what) {
  // The structure already holds the first character of the name, so adding the whole name leaves a
  // little room to spare. The vector zeroes the padding and unused tail.
  std::vector<char> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
  auto *info = reinterpret_cast<FILE_RENAME_INFORMATION *>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  // The name is resolved against this directory, so it is given without a path of its own.
  info->RootDirectory = toDir;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buffer.size()), what);
  return status >= 0 || failStatus(status);
}

} // namespace

// Takes over the other handle after closing the one held. The source is left null, so its
// destructor closes nothing; the self check keeps a handle from closing itself.
Handle &Handle::operator=(Handle &&o) noexcept {
  if (this != &o) {
    if (h) ::CloseHandle(h);
    h = o.h;
    o.h = nullptr;
  }
  return *this;
}

Handle::~Handle() {
  if (!h) return;
  // Cleanup must not disturb an error already reported: findEntry sets ENOENT and returns, and its
  // search handle closes after that.
  const int saved = errno;
  ::CloseHandle(h);
  errno = saved;
}

// Always gives false for the listed statuses, so callers can write "return failStatus(status)".
// errno is assigned after the helper call, so the value chosen here is the one that stays.
bool failStatus(NTSTATUS status) {
  switch (status) {
  case kNameNotFound:
  case kPathNotFound:
  case kNoSuchFile:
  // A file waiting for deletion can no longer be opened, so it is reported as already gone.
  case kDeletePending:
    failWith(ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
    return false;
  case kNameCollision:
    failWith(ERROR_ALREADY_EXISTS);
    errno = EEXIST;
    return false;
  case kIsADirectory:
    failWithStatus(status);
    errno = EISDIR;
    return false;
  case kNotADirectory:
    failWithStatus(status);
    errno = ENOTDIR;
    return false;
  case kNotEmpty:
    failWithStatus(status);
    errno = ENOTEMPTY;
    return false;
  case kDiskFull:
    failWithStatus(status);
    errno = ENOSPC;
    return false;
  case kNameInvalid:
    failWithStatus(status);
    errno = EINVAL;
    return false;
  case kStoppedOnSymlink:
    failWithStatus(status);
    errno = ELOOP;
    return false;
  default:
    return failWithStatus(status);
  }
}

// An empty name reopens dir itself, which the searches use to get a fresh handle. On failure out
// and action keep their old values.
bool openRelative(HANDLE dir, const std::wstring &name, ACCESS_MASK access, ULONG disposition, ULONG options,
                  Handle &out, ULONG *action) {
  UNICODE_STRING u = unicode(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // Synchronous handles require SYNCHRONIZE access, hence the added bit. The reparse option opens
  // a link itself and not its target, and full sharing lets others read, write, rename or delete
  // the file meanwhile.
  const NTSTATUS status = ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                                         options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status < 0) return failStatus(status);
  out = Handle(h);
  // Tells what the disposition led to, for instance FILE_CREATED or FILE_OPENED when it allows
  // both.
  if (action) *action = static_cast<ULONG>(io.Information);
  return true;
}

// Both queries run before out is written, so a failure leaves it unchanged.
bool queryEntry(HANDLE h, EntryInfo &out) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return failWithLastError();
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) return failWithLastError();
  out.attributes = tag.FileAttributes;
  out.reparseTag = tag.ReparseTag;
  out.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  if (standard.Directory) out.attributes |= FILE_ATTRIBUTE_DIRECTORY;
  return true;
}

// Returns the name as the directory spells it, which can differ in case from the one asked for. No
// value with errno ENOENT means there is no such entry; other failures go through failStatus.
std::optional<std::wstring> findEntry(HANDLE dir, const std::wstring &name, EntryInfo *info) {
  // A handle of its own: the name asked for is the search of the handle's
  // first query.
  Handle search;
  if (!openRelative(dir, L"", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, search)) return std::nullopt;
  alignas(8) char buffer[sizeof(FILE_DIRECTORY_INFORMATION) + 512 * sizeof(wchar_t)];
  UNICODE_STRING mask = unicode(name);
  IO_STATUS_BLOCK io{};
  // ReturnSingleEntry is TRUE, so at most one record comes back and the buffer needs room for one
  // name only. The name acts as a search mask, so wildcard characters in it would match as a
  // pattern.
  const NTSTATUS status = ::NtQueryDirectoryFile(search.h, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                                 FileDirectoryInformation, TRUE, &mask, TRUE);
  if (status == kNoMoreFiles || status == kNoSuchFile || status == kNameNotFound) {
    errno = ENOENT;
    return std::nullopt;
  }
  if (status < 0) {
    failStatus(status);
    return std::nullopt;
  }
  const auto *entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION *>(buffer);
  if (info) {
    info->attributes = entry->FileAttributes;
    // This record class has no field for the reparse tag; queryEntry on an open handle supplies
    // it.
    info->reparseTag = 0;
    info->size = static_cast<std::uint64_t>(entry->EndOfFile.QuadPart);
  }
  return std::wstring(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
}

// Appends to names without clearing it, and leaves out "." and "..". If a later query fails, the
// names gathered so far remain.
bool listEntries(HANDLE dir, std::vector<std::wstring> &names) {
  Handle search;
  if (!openRelative(dir, L"", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, search)) return false;
  std::vector<char> buffer(64 * 1024);
  // Each pass fetches one buffer full of records. Only the first restarts the scan; restarting
  // later would return the same names forever.
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtQueryDirectoryFile(search.h, nullptr, nullptr, nullptr, &io, buffer.data(),
                                                   static_cast<ULONG>(buffer.size()), FileDirectoryInformation, FALSE,
                                                   nullptr, first ? TRUE : FALSE);
    // The normal end of the loop. kNoSuchFile counts as an empty directory only on the first
    // query.
    if (status == kNoMoreFiles || (status == kNoSuchFile && first)) return true;
    if (status < 0) return failStatus(status);
    for (size_t at = 0;;) {
      const auto *entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION *>(buffer.data() + at);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(name);
      if (entry->NextEntryOffset == 0) break;
      // Offsets are relative to the current record, not the buffer start: steps of 104 and 96 lead
      // to positions 104 and 200. Zero marks the last record.
      at += entry->NextEntryOffset;
    }
  }
}

// Without replace, only the classic request is made, and an existing target fails with EEXIST.
bool renameHandle(HANDLE h, HANDLE toDir, const std::wstring &name, bool replace) {
  if (replace) {
    // With POSIX semantics a file open elsewhere (the main archive the run
    // reads) is replaced as on POSIX systems; the classic rename refuses it.
    constexpr ULONG kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
    constexpr FILE_INFORMATION_CLASS kRenameEx = static_cast<FILE_INFORMATION_CLASS>(65);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
    auto *info = reinterpret_cast<FILE_RENAME_INFORMATION *>(buffer.data());
    const ULONG flags = kReplaceIfExists | kPosixSemantics;
    std::memcpy(info, &flags, sizeof flags); // Flags shares the place of ReplaceIfExists
    info->RootDirectory = toDir;
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buffer.size()), kRenameEx);
    if (status >= 0) return true;
    // These four statuses mean the system or file system lacks this request, so the classic rename
    // below gets its turn. Any other failure, such as a full disk, is final and reported at once.
    if (status != kInvalidInfoClass && status != kInvalidParameter && status != kNotSupported &&
        status != kNotImplemented)
      return failStatus(status);
  }
  return setName(h, toDir, name, replace, FileRenameInformation);
}

// An existing name is never replaced; the collision is reported as EEXIST.
bool linkHandle(HANDLE h, HANDLE toDir, const std::wstring &name) {
  return setName(h, toDir, name, false, FileLinkInformation);
}

bool deleteHandle(HANDLE h) {
  // The name goes at once, even while another program holds the file open.
  ULONG flags = kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ::NtSetInformationFile(h, &io, &flags, sizeof flags, kDispositionEx);
  if (status >= 0) return true;
  if (status != kInvalidInfoClass && status != kInvalidParameter && status != kNotSupported &&
      status != kNotImplemented)
    return failStatus(status);
  // The classic request only marks the file: its name stays until the last open handle is closed,
  // and a read-only file is refused.
  FILE_DISPOSITION_INFORMATION disposition{TRUE};
  status = ::NtSetInformationFile(h, &io, &disposition, sizeof disposition, FileDispositionInformation);
  return status >= 0 || failStatus(status);
}

} // namespace platform::win
