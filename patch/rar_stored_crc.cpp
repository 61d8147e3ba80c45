/*
 * Steps through the block headers of a RAR 4 or RAR 5 archive and compares the CRC-32 of items
 * stored whole with the one in their header. checkStoredRarItems builds a RarWalk, walk chooses
 * rar4 or rar5 by the signature, and these go from block to block by header size plus data size.
 * The first mismatch or unreadable block ends the walk, so a result names one item or one reason
 * at most.
 */
#include "patch/rar_stored_crc.h"

#include "platform/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <libdeflate.h>
#include <optional>
#include <vector>

namespace {

class RarWalk {
public:
  RarWalk(const platform::File &file, const std::atomic<bool> *cancel) : file_(file), cancel_(cancel) {
    if (const auto size = file_.size()) fileSize_ = *size;
  }

  StoredRarCrc walk() {
    std::vector<unsigned char> sig;
    // The RAR 5 signature has eight bytes and that of RAR 4 seven, hence the different starting
    // offsets of the two walks.
    if (!read(0, sig, 8) || std::memcmp(sig.data(), "Rar!\x1a\x07", 6) != 0) return unreadable("no RAR signature");
    if (sig[6] == 0x00) return rar4();
    if (sig[6] == 0x01 && sig[7] == 0x00) return rar5();
    return unreadable("an unknown RAR version");
  }

private:
  const platform::File &file_;
  const std::atomic<bool> *cancel_;
  std::uint64_t fileSize_ = 0;
  std::vector<unsigned char> buffer_; // the stored data being checked

  static StoredRarCrc good() { return {}; }
  static StoredRarCrc unreadable(std::string reason) {
    return {StoredRarCrc::Result::Unreadable, "", std::move(reason)};
  }
  static StoredRarCrc mismatch(std::string item) { return {StoredRarCrc::Result::Mismatch, std::move(item), ""}; }
  static StoredRarCrc cutShort() { return unreadable("a header or item is cut short"); }

  // A block of SIZE header bytes and DATA bytes at AT that fits in the file.
  bool fits(std::uint64_t at, std::uint64_t size, std::uint64_t data) const {
    // Each subtraction follows the check that keeps it from going below zero, so huge sizes cannot
    // wrap. In a file of 100 bytes, a block at 60 with 30 header bytes has room for 10 data bytes,
    // not for 11.
    return at <= fileSize_ && size <= fileSize_ - at && data <= fileSize_ - at - size;
  }

  // N bytes at AT, all of them.
  bool read(std::uint64_t at, std::vector<unsigned char> &into, std::size_t n) {
    into.resize(n);
    if (at > 0x7FFFFFFFFFFFFFFFull - n) return false;
    return file_.readAt(into.data(), n, at) == static_cast<std::int64_t>(n);
  }

  // The CRC-32 of SIZE bytes at AT, if they are all there (and the walk was
  // not cancelled).
  std::optional<std::uint32_t> crcOf(std::uint64_t at, std::uint64_t size) {
    std::uint32_t crc = 0;
    while (size > 0) {
      if (cancel_ && cancel_->load(std::memory_order_relaxed)) return std::nullopt;
      // Pieces of at most 1 MiB bound the memory used and let a cancel be noticed between them;
      // feeding crc back in gives the same value as one pass.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20));
      if (!read(at, buffer_, n)) return std::nullopt;
      crc = libdeflate_crc32(crc, buffer_.data(), n);
      at += n;
      size -= n;
    }
    return crc;
  }

  static std::uint32_t le(const unsigned char *p, int n) {
    // Little-endian, for N up to 4: the bytes 0x34 0x12 give 0x12 and then 0x1234.
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
      v = (v << 8) | p[i];
    return v;
  }

  StoredRarCrc rar4() {
    std::uint64_t at = 7;
    std::vector<unsigned char> h;
    for (;;) {
      if (at == fileSize_) return good(); // no end-of-archive block
      if (!read(at, h, 7)) return cutShort();
      const unsigned type = h[2], flags = le(&h[3], 2), size = le(&h[5], 2);
      if (type == 0x7B) return good();
      // Without this a size of 0 would keep the walk at the same block for ever.
      if (size < 7) return unreadable("a header shorter than its fixed part");
      if (!read(at, h, size)) return cutShort();
      std::uint64_t data = (flags & 0x8000) && size >= 11 ? le(&h[7], 4) : 0;
      if (!fits(at, size, data)) return cutShort();
      if (type == 0x74 && size >= 32) {
        const std::uint32_t crc = le(&h[16], 4);
        const unsigned method = h[25], nameSize = le(&h[26], 2);
        std::size_t nameAt = 32;
        std::uint64_t unpacked = le(&h[11], 4);
        // Large items keep the upper 32 bits of both sizes at 32 and 36, which moves the name to
        // 40. An upper half of 1 adds 4 GiB, so the new data size must pass fits again.
        if (flags & 0x100) {
          if (size < 40) return unreadable("a large item's header is too short");
          data |= std::uint64_t{le(&h[32], 4)} << 32;
          unpacked |= std::uint64_t{le(&h[36], 4)} << 32;
          nameAt = 40;
          if (!fits(at, size, data)) return cutShort();
        }
        const bool folder = (flags & 0xE0) == 0xE0, split = flags & 0x03, encrypted = flags & 0x04;
        // Only when all of this holds are the archive's bytes the item itself, so that their
        // CRC-32 can be compared.
        if (method == 0x30 && !folder && !split && !encrypted && data == unpacked) {
          std::string name(reinterpret_cast<const char *>(h.data()) + std::min<std::size_t>(nameAt, size),
                           std::min<std::size_t>(nameSize, size - std::min<std::size_t>(nameAt, size)));
          name = name.substr(0, name.find('\0'));
          const auto got = crcOf(at + size, data);
          if (!got) return cutShort();
          if (*got != crc) return mismatch(name);
        }
      }
      at += size + data;
    }
  }

  // A RAR 5 variable-length number at H[*I], moving *I past it.
  static bool vint(const std::vector<unsigned char> &h, std::size_t &i, std::uint64_t &v) {
    v = 0;
    // Seven bits a byte, lowest group first, the top bit set while more follow: 0x80 0x01 gives 1
    // << 7 = 128. Fails when H ends first or ten bytes bring no end.
    for (int shift = 0; shift < 64 && i < h.size(); shift += 7) {
      const unsigned char b = h[i++];
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  StoredRarCrc rar5() {
    std::uint64_t at = 8;
    std::vector<unsigned char> h;
    for (;;) {
      if (at == fileSize_) return good(); // no end-of-archive block
      // CRC32, then the header size as a number of at most 3 bytes.
      if (!read(at, h, 7)) return cutShort();
      std::size_t i = 4;
      std::uint64_t size = 0;
      if (!vint(h, i, size) || size == 0 || size > 2 * 1024 * 1024) return unreadable("a header of no valid size");
      const std::uint64_t dataAt = at + i + size;
      if (!read(at + i, h, static_cast<std::size_t>(size))) return cutShort();
      std::size_t j = 0;
      std::uint64_t type = 0, flags = 0, extra = 0, data = 0;
      if (!vint(h, j, type) || !vint(h, j, flags)) return unreadable("a damaged header");
      if ((flags & 0x01) && !vint(h, j, extra)) return unreadable("a damaged header");
      if ((flags & 0x02) && !vint(h, j, data)) return unreadable("a damaged header");
      if (!fits(at, i + size, data)) return cutShort();
      if (type == 4) return unreadable("encrypted headers");
      if (type == 5) return good(); // end of archive
      if (type == 2) {
        std::uint64_t fileFlags = 0, unpacked = 0, attributes = 0, compression = 0, os = 0, nameSize = 0;
        std::uint32_t crc = 0;
        bool ok = vint(h, j, fileFlags) && vint(h, j, unpacked) && vint(h, j, attributes);
        // J may pass the end of H here; vint then fails, so the subtraction from h.size() below is
        // not reached.
        if (ok && (fileFlags & 0x02)) j += 4;
        if (ok && (fileFlags & 0x04)) {
          ok = j + 4 <= h.size();
          if (ok) crc = le(&h[j], 4);
          j += 4;
        }
        ok = ok && vint(h, j, compression) && vint(h, j, os) && vint(h, j, nameSize) && j <= h.size() &&
             nameSize <= h.size() - j; // a name size near 2^64 must not wrap
        if (!ok) return unreadable("a damaged item header");
        const std::string name(reinterpret_cast<const char *>(h.data()) + j, static_cast<std::size_t>(nameSize));
        // An encryption record in the extra area: the data is not the item.
        bool encrypted = false;
        if (extra <= size) {
          // The extra area is the tail of the header, so its start is counted back from the end.
          std::size_t k = static_cast<std::size_t>(size - extra);
          while (k < h.size()) {
            std::uint64_t recordSize = 0, recordType = 0;
            std::size_t start = k;
            if (!vint(h, k, recordSize) || recordSize == 0) break;
            const std::size_t next = k + static_cast<std::size_t>(recordSize);
            if (!vint(h, k, recordType)) break;
            if (recordType == 0x01) encrypted = true;
            // A huge record size can wrap around; going on only when NEXT is past START makes the
            // loop end.
            if (next <= start) break;
            k = next;
          }
        }
        // Bits 7 to 9 of the compression number hold the method, 0 for stored: 0x80 gives 1, so
        // such an item is passed over.
        const bool folder = fileFlags & 0x01, split = flags & 0x18, stored = ((compression >> 7) & 0x7) == 0;
        if ((fileFlags & 0x04) && stored && !folder && !split && !encrypted && data == unpacked) {
          const auto got = crcOf(dataAt, data);
          if (!got) return cutShort();
          if (*got != crc) return mismatch(name);
        }
      }
      at = dataAt + data;
    }
  }
};

} // namespace

StoredRarCrc checkStoredRarItems(const platform::File &file, const std::atomic<bool> *cancel) {
  StoredRarCrc result = RarWalk(file, cancel).walk();
  // Looked at after the walk because a cancel inside crcOf comes back as a cut-short archive. A
  // cancel that arrives after the last item replaces the finished result too.
  if (cancel && cancel->load()) return {StoredRarCrc::Result::Unreadable, "", "cancelled"};
  return result;
}

StoredRarCrc checkStoredRarItems(const std::string &path) {
  const platform::File file = platform::File::openForReading(path);
  if (!file.valid()) return {StoredRarCrc::Result::Unreadable, "", std::strerror(errno)};
  return checkStoredRarItems(file);
}
