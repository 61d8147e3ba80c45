// What a mapping does the same on every system: moves and the end of its view.
#include "platform/file_mapping.h"

namespace platform {

FileMapping::FileMapping(FileMapping &&other) noexcept
    : base_(other.base_), span_(other.span_), data_(other.data_), size_(other.size_) {
  other.base_ = nullptr;
  other.data_ = nullptr;
  other.span_ = other.size_ = 0;
}

FileMapping &FileMapping::operator=(FileMapping &&other) noexcept {
  if (this != &other) {
    unmap();
    base_ = other.base_;
    span_ = other.span_;
    data_ = other.data_;
    size_ = other.size_;
    other.base_ = nullptr;
    other.data_ = nullptr;
    other.span_ = other.size_ = 0;
  }
  return *this;
}

FileMapping::~FileMapping() { unmap(); }

} // namespace platform
