/*
 * Builds test archives in memory: fileItem compresses and encodes one file's content, dirItem
 * makes an entry without data, and buildArchive lays the items out as one byte string. That string
 * is a 46-byte header, the data in item order, then the table; the header's last 16 bytes are
 * filled in at the end, once the table's offset is known. Give fileItem and ArchiveOptions the
 * same version, because below 0x200 the name and not the flags decides the data encoding.
 */
#pragma once
// Writes GRF archives for tests from the format's rules, independently of the
// reader: headers, both table layouts, both marker forms, encoded names and
// entry data. The block transformation here is a bit-by-bit one-round DES with
// a zero key, a reference for the reader's table-driven one.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace grf_test {

namespace des {
// Bits are numbered from 1, the top bit of the first byte. The first entry, 58, means that output
// bit 1 comes from input bit 58.
const int IP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of IP: FP[57] is 1, which sends bit 1 back to place 58, where IP[0] found it.
const int FP[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
                    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
                    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
// Each group of six is four bits of the right half plus the neighbour on either side, wrapping at
// both ends.
const int E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                   16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const int P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const int S[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                          {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                          {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                          {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                         {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                          {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                          {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                          {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                         {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                          {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                          {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                          {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                         {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                          {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                          {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                          {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                         {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                          {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                          {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                          {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                         {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                          {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                          {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                          {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                         {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                          {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                          {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                          {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                         {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                          {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                          {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                          {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

inline int bitAt(const std::uint8_t *bytes, int n) { return (bytes[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1; }
// Sets bits and never clears one, so the destination has to be zeroed before the first call for a
// block.
inline void setBit(std::uint8_t *bytes, int n, int v) {
  if (v) bytes[(n - 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((n - 1) % 8));
}
} // namespace des

// One DES round with a zero key, bit by bit as the standard describes it.
inline void referenceBlock(const std::uint8_t in[8], std::uint8_t out[8]) {
  using namespace des;
  std::uint8_t permuted[8] = {0};
  for (int i = 1; i <= 64; ++i)
    setBit(permuted, i, bitAt(in, IP[i - 1]));
  const std::uint8_t *right = permuted + 4;
  int expanded[48];
  for (int i = 0; i < 48; ++i)
    expanded[i] = bitAt(right, E[i]);
  std::uint8_t sOut[4] = {0};
  // A zero key makes the XOR between the expansion and the S boxes a no-op, so it is left out.
  for (int k = 0; k < 8; ++k) {
    const int *g = expanded + 6 * k;
    // The outer two bits choose the row and the inner four the column: 100110 gives row 2, column
    // 3.
    const int row = g[0] * 2 + g[5], column = g[1] * 8 + g[2] * 4 + g[3] * 2 + g[4];
    const int v = S[k][row][column];
    for (int b = 0; b < 4; ++b)
      setBit(sOut, 4 * k + b + 1, (v >> (3 - b)) & 1);
  }
  std::uint8_t f[4] = {0};
  for (int i = 1; i <= 32; ++i)
    setBit(f, i, bitAt(sOut, P[i - 1]));
  std::uint8_t joined[8];
  for (int i = 0; i < 4; ++i)
    joined[i] = permuted[i] ^ f[i];
  // The right half is kept and the halves are not swapped, so a second pass computes the same f
  // and the XOR cancels: the block is its own inverse.
  for (int i = 4; i < 8; ++i)
    joined[i] = permuted[i];
  // Cleared only now that in has been read completely, so in and out may be the same block.
  for (int i = 0; i < 8; ++i)
    out[i] = 0;
  for (int i = 1; i <= 64; ++i)
    setBit(out, i, bitAt(joined, FP[i - 1]));
}

// No byte is in two pairs, so the exchange undoes itself: 0x2B becomes 0x00 and 0x00 becomes 0x2B.
// Unlisted bytes pass through.
inline std::uint8_t exchangeByte(std::uint8_t b) {
  const std::uint8_t pairs[7][2] = {{0x00, 0x2B}, {0x01, 0x68}, {0x48, 0x77}, {0x60, 0xFF},
                                    {0x6C, 0x80}, {0xB9, 0xC0}, {0xEB, 0xFE}};
  for (const auto &p : pairs) {
    if (b == p[0]) return p[1];
    if (b == p[1]) return p[0];
  }
  return b;
}

// Depends only on the number of decimal digits: 99 gives 1, 100 gives 4, 10000 gives 14, 1000000
// gives 22. It is never 0, so encodeMixed can divide by it.
inline std::uint32_t cycleFor(std::uint32_t compressed) {
  const std::uint32_t d = static_cast<std::uint32_t>(std::to_string(compressed).size());
  return d < 3 ? 1 : d < 5 ? d + 1 : d < 7 ? d + 9 : d + 15;
}

// The mixed encoding: the inverse of its decoding.
inline std::string encodeMixed(const std::string &plain, std::uint32_t compressed) {
  std::string out = plain;
  const std::uint32_t cycle = cycleFor(compressed);
  // Counts only blocks that are not transformed. The first shuffle follows seven copied blocks; j
  // then restarts at 1, because the shuffled block itself counts, which leaves six copied blocks
  // between later shuffles.
  std::uint32_t j = 0;
  for (std::size_t i = 0; i < plain.size() / 8; ++i) {
    const auto *in = reinterpret_cast<const std::uint8_t *>(plain.data() + i * 8);
    auto *o = reinterpret_cast<std::uint8_t *>(&out[i * 8]);
    if (i < 20 || i % cycle == 0) {
      referenceBlock(in, o);
    } else if (j == 7) {
      // decoded[k] = encoded[src[k]]: out[0]=in[3], out[1]=in[4], out[2]=in[6], ...
      o[3] = in[0];
      o[4] = in[1];
      o[6] = in[2];
      o[0] = in[3];
      o[1] = in[4];
      o[2] = in[5];
      o[5] = in[6];
      o[7] = exchangeByte(in[7]);
      j = 1;
    } else {
      ++j;
    }
  }
  return out;
}

inline std::string encodeHeader(const std::string &plain) {
  std::string out = plain;
  // Never more than 20 blocks; sizes from 160 to 167 reach 20 through the division.
  const std::size_t blocks = plain.size() >= 168 ? 20 : plain.size() / 8;
  for (std::size_t i = 0; i < blocks; ++i)
    referenceBlock(reinterpret_cast<const std::uint8_t *>(plain.data() + i * 8),
                   reinterpret_cast<std::uint8_t *>(&out[i * 8]));
  return out;
}

inline std::string zlibCompress(const std::string &content) {
  // n goes in as the capacity, the worst case for this size, and comes back as the stream's
  // length.
  uLongf n = compressBound(static_cast<uLong>(content.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef *>(&out[0]), &n, reinterpret_cast<const Bytef *>(content.data()),
           static_cast<uLong>(content.size()));
  out.resize(n);
  return out;
}

// Least significant byte first: 0x200 is written as 00 02 00 00.
inline void put32(std::string &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline std::uint32_t get32(const std::string &s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// One entry as it goes into an archive. STORED is written to the file as is;
// the sizes and flags go into the table as given.
struct Item {
  std::string name;
  std::string stored;
  // Lengths of the zlib stream, of the stored bytes with padding, and of the unpacked content.
  // Nothing ties them to STORED, so a test can give sizes that disagree.
  std::uint32_t compressed = 0, aligned = 0, real = 0;
  std::uint8_t flags = 0x01;
  bool writeData = true;              // false: no bytes in the file (sizes as given)
  std::uint32_t positionOverride = 0; // absolute; 0: where the data is written
};

// ASCII case is ignored, so MAP.GND matches. The length check keeps the substr start from
// wrapping.
inline bool headerEncodedName(const std::string &name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char &c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".gnd" || ext == ".gat" || ext == ".act" || ext == ".str";
}

// A file entry with CONTENT compressed, PADDING bytes after the stream. For
// layout 1 (VERSION below 0x200) the bytes are encoded as the reader will
// expect from the name; for layout 2 by FLAGS.
inline Item fileItem(const std::string &name, const std::string &content, std::uint32_t version = 0x200,
                     std::uint8_t flags = 0x01, std::size_t padding = 0) {
  Item item;
  item.name = name;
  const std::string stream = zlibCompress(content);
  std::string stored = stream + std::string(padding, '\x5A');
  // Encoding keeps the length, so both stored sizes can be taken before it; only aligned includes
  // the padding.
  item.compressed = static_cast<std::uint32_t>(stream.size());
  item.aligned = static_cast<std::uint32_t>(stored.size());
  item.real = static_cast<std::uint32_t>(content.size());
  item.flags = flags;
  std::uint8_t encoding = flags & 0x06;
  if (version < 0x200) encoding = headerEncodedName(name) ? 0x04 : 0x02;
  // Mixed wins when both bits are set. It gets the length without padding, as the cycle depends on
  // it: a 95-byte stream padded to 105 has cycle 1, not 4.
  if (encoding & 0x02)
    stored = encodeMixed(stored, item.compressed);
  else if (encoding & 0x04)
    stored = encodeHeader(stored);
  item.stored = stored;
  return item;
}

inline Item dirItem(const std::string &name) {
  Item item;
  item.name = name;
  item.flags = 0x00;
  item.writeData = false;
  return item;
}

// Version 0x100 only swaps the nibbles of each byte, so 'a' goes from 0x61 to 0x16; other versions
// transform whole blocks first.
inline std::string nameField1(const std::string &name, std::uint32_t version, std::size_t extra = 0) {
  auto swap = [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return static_cast<char>(static_cast<std::uint8_t>((b << 4) | (b >> 4)));
  };
  std::string field;
  if (version == 0x100) {
    for (char c : name)
      field.push_back(swap(c));
    field.push_back('\0');
    return field;
  }
  // The terminator goes in before the padding, so a name of exactly eight characters takes two
  // blocks and still ends in zero.
  std::string plain = name + '\0';
  while (plain.size() % 8)
    plain.push_back('\0');
  std::string encoded = plain;
  for (std::size_t i = 0; i < plain.size() / 8; ++i)
    referenceBlock(reinterpret_cast<const std::uint8_t *>(plain.data() + i * 8),
                   reinterpret_cast<std::uint8_t *>(&encoded[i * 8]));
  encoded += std::string(extra, '\x77'); // bytes past the last whole block are dropped
  // The two bytes in front and four behind are not encoded. A ten-character name gives 16 encoded
  // bytes and a field of 22.
  field = "\x01\x02";
  for (char c : encoded)
    field.push_back(swap(c));
  field += "\x03\x04\x05\x06";
  return field;
}

struct ArchiveOptions {
  std::uint32_t version = 0x200;
  bool sequenceMarker = true;
  std::uint32_t seed = 0;
  std::size_t nameExtra = 0; // layout 1: extra encoded name bytes that are dropped
};

inline std::string buildArchive(const std::vector<Item> &items, const ArchiveOptions &o = {}) {
  std::string file("Master of Magic", 15);
  for (int i = 0; i < 15; ++i)
    file.push_back(o.sequenceMarker ? static_cast<char>(i) : '\0');
  file.append(16, '\0');
  std::vector<std::uint32_t> positions;
  for (const Item &item : items) {
    // Kept as an offset from the file start; the table stores it less the 46 header bytes, so an
    // override below 46 wraps.
    positions.push_back(item.positionOverride ? item.positionOverride : static_cast<std::uint32_t>(file.size()));
    if (item.writeData) file += item.stored;
  }
  const std::uint32_t tableOffset = static_cast<std::uint32_t>(file.size() - 46);
  std::string table;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item &item = items[i];
    if (o.version < 0x200) {
      const std::string field = nameField1(item.name, o.version, o.nameExtra);
      put32(table, static_cast<std::uint32_t>(field.size()));
      table += field;
      // Both stored sizes are shifted: a 13-byte stream holding 5 bytes of content goes in as 13 +
      // 5 + 715 = 733, and its aligned size as 13 + 37579 = 37592.
      put32(table, item.compressed + item.real + 715);
      put32(table, item.aligned + 37579);
      put32(table, item.real);
    } else {
      table += item.name;
      table.push_back('\0');
      put32(table, item.compressed);
      put32(table, item.aligned);
      put32(table, item.real);
    }
    table.push_back(static_cast<char>(item.flags));
    put32(table, positions[i] - 46);
  }
  if (o.version >= 0x200) {
    const std::string packed = zlibCompress(table);
    put32(file, static_cast<std::uint32_t>(packed.size()));
    put32(file, static_cast<std::uint32_t>(table.size()));
    file += packed;
  } else {
    file += table;
  }
  std::string fields;
  put32(fields, tableOffset);
  put32(fields, o.seed);
  // The seed is added to the count as well as stored before it: 3 items with seed 5 give 15.
  put32(fields, static_cast<std::uint32_t>(items.size()) + o.seed + 7);
  put32(fields, o.version);
  // fields is exactly 16 bytes, so nothing after the header moves and the offsets worked out above
  // still hold.
  file.replace(30, 16, fields);
  return file;
}

} // namespace grf_test
