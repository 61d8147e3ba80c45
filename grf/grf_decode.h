#pragma once
// Undoing the transformations that GRF archives apply to stored entry bytes
// and to the names of version 0x101-0x103 tables. Input and output are
// buffers of the same length; they may be the same buffer (decoding in place).
#include <cstddef>
#include <cstdint>

// One block: a single DES round with a zero round key (its own inverse).
void grf_decode_block(const std::uint8_t in[8], std::uint8_t out[8]);

// The mixed encoding (entry flag 0x02): the first 20 blocks and every cycle-th
// block transformed, every eighth of the others shuffled.
void grf_decode_mixed(const std::uint8_t *in, std::uint8_t *out, std::size_t length, std::uint32_t compressedSize);

// The header encoding (entry flag 0x04): the first 20 blocks transformed.
void grf_decode_header(const std::uint8_t *in, std::uint8_t *out, std::size_t length);

// By entry flags: 0x02 mixed (wins), else 0x04 header, else a plain copy.
void grf_decode_data(const std::uint8_t *in, std::uint8_t *out, std::size_t length, std::uint8_t flags,
                     std::uint32_t compressedSize);

// Every whole block transformed; the last (count mod 8) bytes are dropped.
// Writes count rounded down to a multiple of 8 bytes to OUT.
void grf_decode_name(const std::uint8_t *in, std::uint8_t *out, std::size_t count);

// Decodes an entry's stored bytes piece by piece, in place, with the same
// result as grf_decode_data over the whole: every piece but the last must be a
// multiple of 8 bytes long (the last one's length mod 8 bytes stay as they are).
class GrfStreamDecoder {
public:
  GrfStreamDecoder(std::uint8_t flags, std::uint32_t compressedSize);
  void decode(std::uint8_t *data, std::size_t length);
  bool changesBytes() const { return kind_ != 0; }

private:
  int kind_;            // 0 plain, 1 header, 2 mixed
  std::uint32_t cycle_; // mixed: every cycle-th block is transformed
  std::uint64_t nextBlock_ = 0;
  std::uint32_t toShuffle_ = 8; // mixed: blocks off the cycle up to the next shuffled one
};

// The cycle of the mixed encoding for a compressed size (1, or d + 1, d + 9,
// d + 15 by its number of decimal digits d).
std::uint32_t grf_mixed_cycle(std::uint32_t compressedSize);
