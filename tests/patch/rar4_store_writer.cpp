/*
 * Builds a RAR 4 archive front to back in one stdio file: the constructor writes the marker and
 * main header, each add call appends a header and its uncompressed data through addItem, and
 * finish writes the end block and closes. Headers grow in a byte vector behind two blank bytes,
 * which sealHeader fills last. After a failed write ok_ stays false and nothing more is written;
 * with file_ null the add calls do nothing. Only finish tells whether the archive is complete.
 */
#include "rar4_store_writer.h"

#include <zlib.h>

#include <vector>

namespace {

void put16(std::vector<unsigned char> &b, unsigned v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
// Lowest byte first: 0x01020304 becomes 04 03 02 01.
void put32(std::vector<unsigned char> &b, unsigned long v) {
  for (int i = 0; i < 4; ++i)
    b.push_back((v >> (8 * i)) & 0xff);
}

// The header CRC is the low 16 bits of the CRC-32 of the header after its CRC field.
void sealHeader(std::vector<unsigned char> &h) {
  const unsigned long crc = crc32(0L, h.data() + 2, static_cast<uInt>(h.size() - 2)) & 0xffff;
  h[0] = crc & 0xff;
  h[1] = (crc >> 8) & 0xff;
}

} // namespace

Rar4StoreWriter::Rar4StoreWriter(const std::string &path) : file_(std::fopen(path.c_str(), "wb")) {
  if (!file_) return;
  static const unsigned char marker[] = {0x52, 0x61, 0x72, 0x21, 0x1a, 0x07, 0x00};
  std::vector<unsigned char> main = {0, 0, 0x73};
  put16(main, 0);  // flags
  // 3 bytes above, then 2 + 2 + 2 + 4.
  put16(main, 13); // size
  put16(main, 0);
  put32(main, 0);
  sealHeader(main);
  ok_ = std::fwrite(marker, 1, sizeof marker, file_) == sizeof marker &&
        std::fwrite(main.data(), 1, main.size(), file_) == main.size();
}

Rar4StoreWriter::~Rar4StoreWriter() {
  if (file_) std::fclose(file_);
}

void Rar4StoreWriter::addItem(const std::string &name, const std::string &data, unsigned flags, Host host,
                              unsigned attributes) {
  if (!file_) return;
  std::vector<unsigned char> h = {0, 0, 0x74};
  put16(h, flags | 0x8000);
  // The fields before the name take 32 bytes, so "a.txt" gives 37.
  put16(h, static_cast<unsigned>(32 + name.size()));
  put32(h, data.size()); // packed size
  put32(h, data.size()); // unpacked size
  h.push_back(host == Host::Unix ? 3 : 2);
  put32(h, crc32(0L, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
  put32(h, 0x5a8c6000); // 2025-04-12 12:00
  h.push_back(29);      // version needed
  h.push_back(0x30);    // stored
  put16(h, static_cast<unsigned>(name.size()));
  put32(h, attributes);
  h.insert(h.end(), name.begin(), name.end());
  sealHeader(h);
  ok_ = ok_ && std::fwrite(h.data(), 1, h.size(), file_) == h.size() &&
        std::fwrite(data.data(), 1, data.size(), file_) == data.size();
}

void Rar4StoreWriter::addFile(const std::string &name, const std::string &data, Host host, bool encrypted) {
  // Only the flag is set; the data is still written as it is.
  addItem(name, data, encrypted ? 0x04 : 0, host, host == Host::Unix ? 0100644 : 0x20);
}

void Rar4StoreWriter::addFolder(const std::string &name, Host host) {
  addItem(name, "", 0xe0, host, host == Host::Unix ? 040755 : 0x10);
}

void Rar4StoreWriter::addSymlink(const std::string &name, const std::string &target) {
  addItem(name, target, 0, Host::Unix, 0120777);
}

bool Rar4StoreWriter::finish() {
  if (!file_) return false;
  static const unsigned char end[] = {0xc4, 0x3d, 0x7b, 0x00, 0x40, 0x07, 0x00};
  ok_ = ok_ && std::fwrite(end, 1, sizeof end, file_) == sizeof end;
  // fclose comes first so that it runs even after a failed write; it also flushes, and that can
  // fail too.
  ok_ = (std::fclose(file_) == 0) && ok_;
  file_ = nullptr;
  return ok_;
}

void Rar4StoreWriter::abandon() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}
