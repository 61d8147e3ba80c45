#include "platform/archive_file.h"

#include <archive.h>

#include <vector>

namespace platform {

namespace {

struct Source {
  const File *file;
  std::vector<char> buffer;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
};

// A failed read ends the archive with errno kept.
la_ssize_t readBlock(struct archive *, void *client, const void **buffer) {
  auto *source = static_cast<Source *>(client);
  const std::int64_t n = source->file->readAt(source->buffer.data(), source->buffer.size(), source->position);
  if (n < 0) return -1;
  source->position += static_cast<std::uint64_t>(n);
  *buffer = source->buffer.data();
  return static_cast<la_ssize_t>(n);
}

// Skips within the file only; libarchive reads what it cannot skip.
la_int64_t skipBytes(struct archive *, void *client, la_int64_t request) {
  auto *source = static_cast<Source *>(client);
  if (request <= 0 || source->position >= source->size) return 0;
  const std::uint64_t left = source->size - source->position;
  const std::uint64_t n = static_cast<std::uint64_t>(request) < left ? static_cast<std::uint64_t>(request) : left;
  source->position += n;
  return static_cast<la_int64_t>(n);
}

int closeSource(struct archive *, void *client) {
  delete static_cast<Source *>(client);
  return ARCHIVE_OK;
}

} // namespace

int archiveReadOpenFile(struct archive *a, const File &file, std::size_t blockSize) {
  auto *source = new Source{&file, std::vector<char>(blockSize), 0, 0};
  const std::optional<std::uint64_t> size = file.size();
  source->size = size ? *size : 0;
  // The close callback frees SOURCE, whatever the open's result.
  return archive_read_open2(a, source, nullptr, readBlock, skipBytes, closeSource);
}

} // namespace platform
