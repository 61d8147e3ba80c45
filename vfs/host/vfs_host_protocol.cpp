/*
 * Packs and unpacks the frames that the launcher and its VFS helper exchange, and vets the file
 * names the helper is asked to open. A FrameWriter gathers the code and fields in call order, and
 * finish() puts the length in front. The receiver checks that length with frameLength before it
 * makes room for the body, then reads the fields in the same order with a FrameReader. Errors
 * stick on both sides, so one test at the end covers the whole frame.
 */
#include "vfs/host/vfs_host_protocol.h"

#include <cstring>

namespace vfs_host {

Code answerTo(Code request) {
  switch (request) {
  case Code::Hello:
    return Code::HelloAnswer;
  case Code::Open:
    return Code::OpenAnswer;
  case Code::AddFile:
    return Code::AddFileAnswer;
  case Code::RemoveFile:
    return Code::RemoveFileAnswer;
  default:
    return Code::Refused;
  }
}

FrameWriter::FrameWriter(Code code) { body_.push_back(static_cast<char>(code)); }

FrameWriter &FrameWriter::u8(std::uint8_t value) {
  body_.push_back(static_cast<char>(value));
  return *this;
}

FrameWriter &FrameWriter::u32(std::uint32_t value) {
  // Shifting fixes the byte order whatever the machine's own: 300 goes out as 2C 01 00 00.
  for (int i = 0; i < 4; ++i)
    body_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return *this;
}

FrameWriter &FrameWriter::text(const std::string &value) {
  // The text is left out and the flag set; the caller hears of it from finish(), which then gives
  // no frame.
  if (value.size() > kMaxTextSize) {
    tooLong_ = true;
    return *this;
  }
  u32(static_cast<std::uint32_t>(value.size()));
  body_ += value;
  return *this;
}

std::optional<std::string> FrameWriter::finish() const {
  if (tooLong_ || body_.size() > kMaxFrameSize) return std::nullopt;
  std::string frame;
  const std::uint32_t n = static_cast<std::uint32_t>(body_.size());
  for (int i = 0; i < 4; ++i)
    frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return frame + body_;
}

bool FrameReader::take(std::size_t n, const char **out) {
  // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n could for a huge n.
  if (!ok_ || body_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  *out = body_.data() + pos_;
  pos_ += n;
  return true;
}

std::optional<Code> FrameReader::code() {
  const std::optional<std::uint8_t> c = u8();
  if (!c) return std::nullopt;
  // The byte is cast unchecked, so callers must expect values that Code does not list.
  return static_cast<Code>(*c);
}

std::optional<std::uint8_t> FrameReader::u8() {
  const char *p;
  if (!take(1, &p)) return std::nullopt;
  return static_cast<std::uint8_t>(*p);
}

std::optional<std::uint32_t> FrameReader::u32() {
  const char *p;
  if (!take(4, &p)) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

std::optional<std::int32_t> FrameReader::i32() {
  const std::optional<std::uint32_t> v = u32();
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::string> FrameReader::text() {
  const std::optional<std::uint32_t> n = u32();
  if (!n) return std::nullopt;
  if (*n > kMaxTextSize) {
    // take() has not failed here, so the flag is cleared by hand to make later reads fail too.
    ok_ = false;
    return std::nullopt;
  }
  const char *p;
  if (!take(*n, &p)) return std::nullopt;
  return std::string(p, *n);
}

std::optional<std::uint32_t> frameLength(const unsigned char head[4]) {
  const std::uint32_t n = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                          static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  if (n == 0 || n > kMaxFrameSize) return std::nullopt;
  return n;
}

bool isGameFolderPath(const std::string &name) {
  if (name.empty() || name.size() > kMaxTextSize) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  // "C:x" is relative to a drive's own folder, not to the game folder.
  if (name.size() >= 2 && name[1] == ':') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == ':') return false;
  std::size_t start = 0;
  // The <= gives a name that ends in a separator its last, empty part. "a/../b" is cut into "a",
  // ".." and "b" and refused at the second.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    // Windows drops trailing dots and blanks: ". ." and ".. " are ".." too.
    const std::size_t last = part.find_last_not_of(". ");
    if (last == std::string::npos && part.find("..") != std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

} // namespace vfs_host
