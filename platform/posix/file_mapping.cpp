/*
 * Maps a read-only view of a file range that may start at any byte, hiding the page rounding mmap
 * needs, and asks the kernel to back big buffers with huge pages.
 */
#include "platform/file_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

FileMapping FileMapping::map(const File &file, std::uint64_t offset, std::size_t length) {
  FileMapping out;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap accepts only page-aligned offsets. With 4096-byte pages, offset 5000 and length 100 map
  // 1004 bytes from 4096, and data_ points 904 bytes in.
  const std::uint64_t start = offset - offset % page;
  const std::size_t span = static_cast<std::size_t>(offset - start) + length;
  void *base = ::mmap(nullptr, span ? span : 1, PROT_READ, MAP_SHARED, static_cast<int>(file.native()),
                      static_cast<off_t>(start));
  if (base == MAP_FAILED) return out;
  ::madvise(base, span ? span : 1, MADV_SEQUENTIAL);
  out.base_ = base;
  out.span_ = span ? span : 1;
  out.data_ = static_cast<const std::uint8_t *>(base) + (offset - start);
  out.size_ = length;
  return out;
}

void FileMapping::unmap() {
  // munmap needs the aligned base and full span, not data_ and size_.
  if (base_) ::munmap(base_, span_);
  base_ = nullptr;
  data_ = nullptr;
  span_ = size_ = 0;
}

void preferLargePages(void *buffer, std::size_t length) {
  constexpr std::uintptr_t kLarge = 2u << 20;
  if (length < 2 * kLarge) return;
  // Start rounds up and end rounds down, so the advice covers only whole 2 MiB blocks inside the
  // buffer.
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(buffer) + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buffer) + length) & ~(kLarge - 1);
  if (end > start) ::madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

} // namespace platform
