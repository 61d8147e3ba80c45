#pragma once
// A read-only view of part of an open file, mapped into memory (mmap on POSIX
// systems, a file mapping object and its view on Windows). Any offset may be
// asked for: the view starts at the system's alignment below it and data()
// points at the byte asked for. The view stays valid after the file is closed,
// until it goes away.
#include "platform/file.h"

#include <cstddef>
#include <cstdint>

namespace platform {

class FileMapping {
public:
  FileMapping() = default;
  FileMapping(FileMapping &&other) noexcept;
  FileMapping &operator=(FileMapping &&other) noexcept;
  FileMapping(const FileMapping &) = delete;
  FileMapping &operator=(const FileMapping &) = delete;
  ~FileMapping();

  // Maps LENGTH bytes at OFFSET of FILE, to be read front to back. The caller
  // checks that they lie inside the file (a view past its end faults when
  // read). An invalid mapping, with errno set, when that fails.
  static FileMapping map(const File &file, std::uint64_t offset, std::size_t length);

  bool valid() const { return data_ != nullptr; }
  const std::uint8_t *data() const { return data_; }
  std::size_t size() const { return size_; }
  void unmap();

private:
  void *base_ = nullptr;
  std::size_t span_ = 0;
  const std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

// Asks the system to back the whole large pages of BUFFER with large pages
// (fewer page faults for a big table about to be filled); only a hint.
void preferLargePages(void *buffer, std::size_t length);

} // namespace platform
