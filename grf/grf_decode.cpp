#include "grf/grf_decode.h"

#include <algorithm>
#include <cstring>

namespace {

// The standard's tables, bit 1 being the most significant bit of the first byte.
const std::uint8_t kInitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const std::uint8_t kFinalPermutation[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                            38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                            36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                            34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const std::uint8_t kRoundPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// The block transformation is FP(L ^ f(R), R) with (L, R) = IP(input). FP is
// a bit permutation, so that equals FP(L, R) ^ FP(f(R), 0), and FP(L, R) is
// the input itself. So the output is the input XOR FP(f(R), 0): R comes from
// eight byte lookups, and f with FP folded in from eight more, one per S-box
// (the expansion is a rotation of R, P and FP are already applied).
struct DecodeTables {
  std::uint32_t right[8][256]; // input byte -> its bits of R
  std::uint64_t round[8][64];  // S-box input -> FP(P(S-box output), 0)
  std::uint8_t exchange[256];

  DecodeTables() {
    for (int byte = 0; byte < 8; ++byte) {
      for (int value = 0; value < 256; ++value) {
        std::uint32_t bits = 0;
        for (int bit = 32; bit < 64; ++bit) {
          const int source = kInitialPermutation[bit] - 1; // 0-based input bit
          if (source / 8 == byte && (value & (0x80 >> (source % 8)))) bits |= 0x80000000u >> (bit - 32);
        }
        right[byte][value] = bits;
      }
    }
    for (int box = 0; box < 8; ++box) {
      for (int group = 0; group < 64; ++group) {
        const int row = ((group >> 4) & 2) | (group & 1);
        const int column = (group >> 1) & 0xF;
        const std::uint32_t value = kSBoxes[box][row * 16 + column];
        // The S-box output occupies bits 4*box+1 .. 4*box+4 before P.
        const std::uint32_t placed = value << (28 - 4 * box);
        std::uint32_t permuted = 0;
        for (int bit = 0; bit < 32; ++bit)
          if (placed & (0x80000000u >> (kRoundPermutation[bit] - 1))) permuted |= 0x80000000u >> bit;
        // FP of (permuted, 0): output bit i is bit FP[i] of the pair.
        const std::uint64_t pair = std::uint64_t{permuted} << 32;
        std::uint64_t out = 0;
        for (int bit = 0; bit < 64; ++bit)
          if (pair & (std::uint64_t{1} << (63 - (kFinalPermutation[bit] - 1)))) out |= std::uint64_t{1} << (63 - bit);
        round[box][group] = out;
      }
    }
    for (int v = 0; v < 256; ++v)
      exchange[v] = static_cast<std::uint8_t>(v);
    const std::uint8_t pairs[7][2] = {{0x00, 0x2B}, {0x01, 0x68}, {0x48, 0x77}, {0x60, 0xFF},
                                      {0x6C, 0x80}, {0xB9, 0xC0}, {0xEB, 0xFE}};
    for (const auto &p : pairs) {
      exchange[p[0]] = p[1];
      exchange[p[1]] = p[0];
    }
  }
};

const DecodeTables tables;

template <unsigned N> inline std::uint32_t rotateRight(std::uint32_t v) {
  static_assert(N > 0 && N < 32, "a real rotation");
  return (v >> N) | (v << (32 - N));
}

// Reads all eight bytes before writing any, so IN and OUT may be the same.
inline void decodeBlock(const std::uint8_t *in, std::uint8_t *out) {
  std::uint64_t block;
  std::memcpy(&block, in, 8);
  block = __builtin_bswap64(block); // the first byte is the most significant
  const auto byte = [block](int i) { return static_cast<std::uint8_t>(block >> (56 - 8 * i)); };
  const std::uint32_t right = tables.right[0][byte(0)] | tables.right[1][byte(1)] | tables.right[2][byte(2)] |
                              tables.right[3][byte(3)] | tables.right[4][byte(4)] | tables.right[5][byte(5)] |
                              tables.right[6][byte(6)] | tables.right[7][byte(7)];
  // Group k of the expansion is bits 4k .. 4k+5 of R (1-based, wrapping): a
  // right rotation by 27 - 4k brings it to the low six bits.
  const std::uint64_t mask =
      tables.round[0][rotateRight<27>(right) & 0x3F] ^ tables.round[1][rotateRight<23>(right) & 0x3F] ^
      tables.round[2][rotateRight<19>(right) & 0x3F] ^ tables.round[3][rotateRight<15>(right) & 0x3F] ^
      tables.round[4][rotateRight<11>(right) & 0x3F] ^ tables.round[5][rotateRight<7>(right) & 0x3F] ^
      tables.round[6][rotateRight<3>(right) & 0x3F] ^ tables.round[7][rotateRight<31>(right) & 0x3F];
  block = __builtin_bswap64(block ^ mask);
  std::memcpy(out, &block, 8);
}

inline void shuffleBlock(const std::uint8_t *in, std::uint8_t *out) {
  out[0] = in[3];
  out[1] = in[4];
  out[2] = in[6];
  out[3] = in[0];
  out[4] = in[1];
  out[5] = in[2];
  out[6] = in[5];
  out[7] = tables.exchange[in[7]];
}

} // namespace

void grf_decode_block(const std::uint8_t in[8], std::uint8_t out[8]) { decodeBlock(in, out); }

std::uint32_t grf_mixed_cycle(std::uint32_t compressedSize) {
  std::uint32_t digits = 1;
  for (std::uint32_t v = compressedSize; v >= 10; v /= 10)
    ++digits;
  if (digits < 3) return 1;
  if (digits < 5) return digits + 1;
  if (digits < 7) return digits + 9;
  return digits + 15;
}

namespace {

// Blocks FIRST .. FIRST + COUNT - 1 of a mixed-encoded entry, in place. TO_SHUFFLE
// carries the count of blocks off the cycle up to and including the next
// shuffled one from one range to the next.
void mixedBlocks(std::uint8_t *data, std::uint64_t first, std::size_t count, std::uint32_t cycle,
                 std::uint32_t &toShuffle) {
  const std::uint64_t end = first + count;
  std::uint64_t i = first;
  for (; i < end && i < 20; ++i)
    decodeBlock(data + (i - first) * 8, data + (i - first) * 8);
  // Past block 20, every cycle-th block is transformed; of the others, the
  // eighth and then every seventh is shuffled. Most blocks stay as they are.
  while (i < end) {
    if (i % cycle == 0) {
      decodeBlock(data + (i - first) * 8, data + (i - first) * 8);
      ++i;
      continue;
    }
    const std::uint64_t runEnd = std::min<std::uint64_t>(end, (i / cycle + 1) * cycle);
    std::uint64_t run = runEnd - i;
    while (toShuffle <= run) {
      std::uint8_t *at = data + (i + toShuffle - 1 - first) * 8;
      std::uint8_t block[8];
      std::memcpy(block, at, 8);
      shuffleBlock(block, at);
      i += toShuffle;
      run -= toShuffle;
      toShuffle = 7;
    }
    toShuffle -= static_cast<std::uint32_t>(run);
    i = runEnd;
  }
}

} // namespace

GrfStreamDecoder::GrfStreamDecoder(std::uint8_t flags, std::uint32_t compressedSize)
    : kind_(flags & 0x02   ? 2
            : flags & 0x04 ? 1
                           : 0),
      cycle_(grf_mixed_cycle(compressedSize)) {}

void GrfStreamDecoder::decode(std::uint8_t *data, std::size_t length) {
  const std::size_t blocks = length / 8;
  if (kind_ == 2) {
    mixedBlocks(data, nextBlock_, blocks, cycle_, toShuffle_);
  } else if (kind_ == 1) {
    // The header encoding changes blocks 0 to 19 only, whatever the length.
    for (std::uint64_t i = nextBlock_; i < 20 && i < nextBlock_ + blocks; ++i)
      decodeBlock(data + (i - nextBlock_) * 8, data + (i - nextBlock_) * 8);
  }
  nextBlock_ += blocks;
}

void grf_decode_mixed(const std::uint8_t *in, std::uint8_t *out, std::size_t length, std::uint32_t compressedSize) {
  if (in != out) std::memcpy(out, in, length);
  GrfStreamDecoder(0x02, compressedSize).decode(out, length);
}

void grf_decode_header(const std::uint8_t *in, std::uint8_t *out, std::size_t length) {
  if (in != out) std::memcpy(out, in, length);
  GrfStreamDecoder(0x04, 0).decode(out, length);
}

void grf_decode_data(const std::uint8_t *in, std::uint8_t *out, std::size_t length, std::uint8_t flags,
                     std::uint32_t compressedSize) {
  if (flags & 0x02)
    grf_decode_mixed(in, out, length, compressedSize);
  else if (flags & 0x04)
    grf_decode_header(in, out, length);
  else if (length && in != out)
    std::memcpy(out, in, length);
}

void grf_decode_name(const std::uint8_t *in, std::uint8_t *out, std::size_t count) {
  for (std::size_t i = 0; i < count / 8; ++i)
    decodeBlock(in + i * 8, out + i * 8);
}
