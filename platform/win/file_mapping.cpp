#include "platform/file_mapping.h"

#include "platform/win/win_error.h"

#include <windows.h>

namespace platform {

FileMapping FileMapping::map(const File &file, std::uint64_t offset, std::size_t length) {
  FileMapping out;
  // Views start on the allocation granularity (64 KiB), not the page size.
  static const std::uint64_t granularity = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::uint64_t>(info.dwAllocationGranularity);
  }();
  const std::uint64_t start = offset - offset % granularity;
  const std::size_t span = static_cast<std::size_t>(offset - start) + length;
  const std::uint64_t end = start + span;
  // The mapping object is only needed until the view exists.
  const HANDLE mapping = ::CreateFileMappingW(reinterpret_cast<HANDLE>(file.native()), nullptr, PAGE_READONLY,
                                              static_cast<DWORD>(end >> 32), static_cast<DWORD>(end), nullptr);
  if (!mapping) {
    win::failWithLastError();
    return out;
  }
  void *base =
      ::MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start), span);
  if (!base) win::failWithLastError();
  ::CloseHandle(mapping);
  if (!base) return out;
  out.base_ = base;
  out.span_ = span;
  out.data_ = static_cast<const std::uint8_t *>(base) + (offset - start);
  out.size_ = length;
  return out;
}

void FileMapping::unmap() {
  if (base_) ::UnmapViewOfFile(base_);
  base_ = nullptr;
  data_ = nullptr;
  span_ = size_ = 0;
}

// Large pages need a privilege players do not hold: nothing to ask for.
void preferLargePages(void *, std::size_t) {}

} // namespace platform
