/*
 * Converts 8-bit text to UTF-8 by first testing the whole string with isUtf8 and returning it
 * unchanged if it passes. Otherwise each byte becomes one code point, which appendUtf8 encodes.
 * The choice covers the entire text: one invalid sequence makes valid ones elsewhere in it be read
 * byte by byte too.
 */
#include "app/text_encoding.h"

#include <cstdint>

namespace {

// Windows-1252's 0x80 to 0x9F; 0 where the code page defines no character.
constexpr std::uint16_t kHighControls[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                             0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool isUtf8(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      // The length check comes first, so a sequence cut off at the end of the text is rejected
      // without reading past it. For C3 A9, cp goes from 3 to 0xE9.
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    static const std::uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
    // C0 80, for example, decodes to 0, below the two-byte minimum of 0x80, and is refused.
    if (cp < minimum[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

// Writes at most three bytes, so cp must not exceed 0xFFFF; the table and the U+FFFD replacement
// stay within that.
void appendUtf8(std::string &out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

} // namespace

std::string systemTextToUtf8(const std::string &text) {
  if (isUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::uint32_t cp = c;
    // Bytes outside this range already equal their code points. 0x80 maps to 0x20AC and comes out
    // as E2 82 AC.
    if (c >= 0x80 && c <= 0x9F) cp = kHighControls[c - 0x80] ? kHighControls[c - 0x80] : 0xFFFD;
    appendUtf8(out, cp);
  }
  return out;
}
