/*
 * Checks the decoding functions from the single block upwards: fixed vectors and random blocks
 * first, then cycle lengths and the treatment of each block, then whole buffers chosen by flags,
 * names, and a decoder fed in pieces. Most expected results come from the encoders in
 * grf_builder.h, so a round trip back to the plain bytes is the usual proof. Buffers are often
 * decoded twice, into a second buffer and in place.
 */
#include "grf/grf_decode.h"
#include "grf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Turns bytes into text so that a failed comparison prints both blocks readably, as in "04 2B".
std::string hex(const std::uint8_t *p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST(GrfDecode, BlockVectors) {
  // A zero block does not stay zero: each S box yields its first entry (14, 15, 10, 7, 2, 12, 4,
  // 13), which makes the left half D8 D8 DB BC before the final permutation.
  const std::uint8_t zero[8] = {0};
  std::uint8_t out[8];
  grf_decode_block(zero, out);
  EXPECT_EQ(hex(out, 8), "04 04 01 55 55 01 54 55");
  grf_decode_block(reinterpret_cast<const std::uint8_t *>("abcdefgh"), out);
  EXPECT_EQ(hex(out, 8), "20 76 33 21 21 26 32 7D");
  // Its own inverse.
  std::uint8_t back[8];
  grf_decode_block(out, back);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 8), "abcdefgh");
}

TEST(GrfDecode, BlockAgreesWithBitByBitReference) {
  // The fixed seed gives the same 2000 blocks on each run, so a reported input can be reproduced.
  std::mt19937 random(42);
  for (int n = 0; n < 2000; ++n) {
    std::uint8_t in[8], fast[8], slow[8];
    for (auto &b : in)
      b = static_cast<std::uint8_t>(random());
    grf_decode_block(in, fast);
    grf_test::referenceBlock(in, slow);
    ASSERT_EQ(hex(fast, 8), hex(slow, 8)) << "input " << hex(in, 8);
  }
}

TEST(GrfDecode, MixedCycles) {
  // The sizes sit at changes in digit count, such as 99 and 100 or 999999 and 1000000. The last is
  // the largest 32-bit value: ten digits, 10 + 15 = 25.
  const struct {
    std::uint32_t size, cycle;
  } cases[] = {{0, 1},      {9, 1},       {99, 1},       {100, 4},         {5000, 5},
               {10000, 14}, {999999, 15}, {1000000, 22}, {4294967295u, 25}};
  for (const auto &c : cases)
    EXPECT_EQ(grf_mixed_cycle(c.size), c.cycle) << c.size;
}

// Which of the blocks a mixed decoding transformed (T), shuffled (S) or copied (C).
std::string blockPattern(std::uint32_t compressed, std::size_t blocks) {
  // Steps of 7 make the eight bytes of a block all different, so a shuffled block cannot pass for
  // a copied one.
  std::vector<std::uint8_t> in(blocks * 8), out(blocks * 8);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<std::uint8_t>(i * 7 + 1);
  grf_decode_mixed(in.data(), out.data(), in.size(), compressed);
  std::string pattern;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t *i = &in[b * 8];
    const std::uint8_t *o = &out[b * 8];
    std::uint8_t t[8];
    // The block is its own inverse, so the reference encoder also gives the decoded bytes. The
    // shuffle test below leaves out byte 7, which may have been exchanged.
    grf_test::referenceBlock(i, t);
    if (std::equal(o, o + 8, t))
      pattern += 'T';
    else if (std::equal(o, o + 8, i))
      pattern += 'C';
    else if (o[0] == i[3] && o[1] == i[4] && o[2] == i[6] && o[3] == i[0] && o[4] == i[1] && o[5] == i[2] &&
             o[6] == i[5])
      pattern += 'S';
    else
      pattern += '?';
  }
  return pattern;
}

TEST(GrfDecode, MixedBlockPattern) {
  // Cycle 5: blocks 20, 25, 30 ... transformed, 29, 38, 47, 56 shuffled.
  const std::string p = blockPattern(5000, 60);
  EXPECT_EQ(p.substr(0, 20), std::string(20, 'T'));
  // Blocks 21 to 24 and 26 to 28 are the seven copies before the shuffle at 29. That one counts as
  // the first of the next seven, so 31 to 34, 36 and 37 lead to the shuffle at 38.
  EXPECT_EQ(p.substr(20), "TCCCCTCCCSTCCCCTCCSCTCCCCTCSCCTCCCCTSCCC");
  // Cycle 1 transforms every block and never shuffles; so does an entry of 20 blocks or fewer.
  EXPECT_EQ(blockPattern(50, 40), std::string(40, 'T'));
  // Six digits give cycle 15, so it is the rule for the first 20 blocks that transforms these.
  EXPECT_EQ(blockPattern(123456, 20), std::string(20, 'T'));
}

TEST(GrfDecode, MixedTailAndShuffleExchange) {
  // Block 29 of a cycle-5 entry is shuffled; its last byte goes through the exchange.
  std::vector<std::uint8_t> in(30 * 8 + 3, 0x11), out(in.size());
  in[29 * 8 + 7] = 0x2B;
  grf_decode_mixed(in.data(), out.data(), in.size(), 5000);
  EXPECT_EQ(out[29 * 8 + 7], 0x00);
  // 0x42 is in no exchange pair and has to come through unchanged.
  in[29 * 8 + 7] = 0x42;
  grf_decode_mixed(in.data(), out.data(), in.size(), 5000);
  EXPECT_EQ(out[29 * 8 + 7], 0x42);
  // The last length mod 8 bytes are copied.
  EXPECT_EQ(out[240], 0x11);
  EXPECT_EQ(out[242], 0x11);
}

// Mixed decoding undoes the reference encoding for every cycle, in place or not.
TEST(GrfDecode, MixedUndoesTheEncoding) {
  std::mt19937 random(7);
  for (std::uint32_t compressed : {0u, 99u, 100u, 5000u, 10000u, 123456u, 1000000u, 4000000000u}) {
    // The size passed as compressed only selects the cycle, so one buffer of 300 blocks and a
    // 5-byte tail serves all the values.
    std::string plain(8 * 300 + 5, '\0');
    for (char &c : plain)
      c = static_cast<char>(random());
    const std::string stored = grf_test::encodeMixed(plain, compressed);
    std::vector<std::uint8_t> out(plain.size());
    grf_decode_mixed(reinterpret_cast<const std::uint8_t *>(stored.data()), out.data(), out.size(), compressed);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain) << compressed;
    std::string inPlace = stored;
    // With source and destination the same, a shuffle that wrote byte 0 before reading it for byte
    // 3 would lose it.
    auto *bytes = reinterpret_cast<std::uint8_t *>(&inPlace[0]);
    grf_decode_mixed(bytes, bytes, inPlace.size(), compressed);
    EXPECT_EQ(inPlace, plain) << compressed << " in place";
  }
}

TEST(GrfDecode, HeaderLengths) {
  // 12 leaves a partial block, 160 is exactly 20 blocks, and 168 and 200 have whole blocks beyond
  // the twentieth that must be copied.
  for (std::size_t length : {12u, 160u, 168u, 200u}) {
    std::vector<std::uint8_t> in(length), out(length);
    for (std::size_t i = 0; i < length; ++i)
      in[i] = static_cast<std::uint8_t>(i * 13);
    grf_decode_header(in.data(), out.data(), length);
    const std::size_t transformed = length >= 160 ? 20 : length / 8;
    for (std::size_t b = 0; b < transformed; ++b) {
      std::uint8_t t[8];
      grf_test::referenceBlock(&in[b * 8], t);
      ASSERT_TRUE(std::equal(t, t + 8, &out[b * 8])) << length << " block " << b;
    }
    EXPECT_TRUE(std::equal(in.begin() + transformed * 8, in.end(), out.begin() + transformed * 8)) << length;
  }
}

TEST(GrfDecode, DataChoosesByFlags) {
  std::string plain(400, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<char>(i * 31);
  // Three digits give cycle 4, so over these 50 blocks the mixed and header encodings differ after
  // the twentieth.
  const std::uint32_t compressed = 390;
  const struct {
    std::uint8_t flags;
    std::string stored;
  } cases[] = {{0x01, plain},
               {0x03, grf_test::encodeMixed(plain, compressed)},
               {0x05, grf_test::encodeHeader(plain)},
               {0x07, grf_test::encodeMixed(plain, compressed)}}; // mixed wins
  for (const auto &c : cases) {
    std::vector<std::uint8_t> out(plain.size());
    grf_decode_data(reinterpret_cast<const std::uint8_t *>(c.stored.data()), out.data(), out.size(), c.flags,
                    compressed);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain) << int(c.flags);
    std::string inPlace = c.stored; // the same, decoded in place
    auto *bytes = reinterpret_cast<std::uint8_t *>(&inPlace[0]);
    grf_decode_data(bytes, bytes, inPlace.size(), c.flags, compressed);
    EXPECT_EQ(inPlace, plain) << int(c.flags) << " in place";
  }
}

TEST(GrfDecode, NameDropsPartialBlock) {
  std::string plain = "data\\a.txt";
  plain.resize(16, '\0');
  std::string encoded(16, '\0');
  for (int b = 0; b < 2; ++b)
    grf_test::referenceBlock(reinterpret_cast<const std::uint8_t *>(plain.data() + 8 * b),
                             reinterpret_cast<std::uint8_t *>(&encoded[8 * b]));
  encoded += "xyz";
  // The filler shows which bytes the decoder left alone.
  std::vector<std::uint8_t> out(encoded.size(), 0xEE);
  grf_decode_name(reinterpret_cast<const std::uint8_t *>(encoded.data()), out.data(), encoded.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data())), "data\\a.txt");
  EXPECT_EQ(out[16], 0xEE); // the three bytes past the last block are not written
}

// Decoding piece by piece, with pieces that split the cycle and the shuffle
// count anywhere, gives what decoding the whole does, for every encoding.
TEST(GrfDecode, StreamDecoderInPiecesMatchesTheWhole) {
  std::string plain(8 * 700 + 5, '\0'); // a partial block at the end
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<char>(i * 131 + i / 7);
  for (std::uint32_t compressed : {50u, 500u, 5000u, 50000u, 5000000u}) {
    for (std::uint8_t flags : {0x01, 0x03, 0x05}) {
      const std::string stored = flags == 0x03   ? grf_test::encodeMixed(plain, compressed)
                                 : flags == 0x05 ? grf_test::encodeHeader(plain)
                                                 : plain;
      // All are multiples of 8, so only the last piece can end in a partial block. 160 stops right
      // after the twentieth block, 168 one later, and 8000 takes all 5605 bytes in one call.
      for (std::size_t piece : {8u, 16u, 24u, 56u, 160u, 168u, 1000u * 8}) {
        std::string bytes = stored;
        // Each run needs a new decoder, since its place in the cycle carries over from one piece
        // to the next.
        GrfStreamDecoder decoder(flags, compressed);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
          const std::size_t n = std::min(piece, bytes.size() - at);
          decoder.decode(reinterpret_cast<std::uint8_t *>(&bytes[at]), n);
        }
        EXPECT_EQ(bytes, plain) << "compressed " << compressed << " flags " << int(flags) << " piece " << piece;
      }
    }
  }
}

} // namespace
