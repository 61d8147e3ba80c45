// The conversion of the system's 8-bit texts to UTF-8 for the window.
#include "app/text_encoding.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char *what;
  std::string in, out;
};

// A text that is not valid UTF-8 as a whole is read byte by byte as Windows-1252. In the surrogate
// case ED becomes U+00ED, A0 becomes U+00A0 and 80 becomes the euro sign, giving C3 AD, C2 A0 and
// E2 82 AC. Undefined bytes become U+FFFD.
TEST(TextEncodingTest, EightBitTextsBecomeUtf8) {
  const Case cases[] = {
      {"plain ASCII stays", "Failed to load bg.bmp.", "Failed to load bg.bmp."},
      {"the VFS library's French message", "biblioth\xE8que", "biblioth\xC3\xA8que"},
      {"Windows-1252's own characters above 0x7F", "\x80 \x85 \x99", "\xE2\x82\xAC \xE2\x80\xA6 \xE2\x84\xA2"},
      {"bytes the code page leaves undefined", "a\x81z", "a\xEF\xBF\xBDz"},
      {"valid UTF-8 is not converted twice", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"a UTF-8 lead byte cut off at the end", "abc\xC3", "abc\xC3\x83"},
      {"an overlong form is no UTF-8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"a surrogate is no UTF-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {"empty", "", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(systemTextToUtf8(c.in), c.out) << c.what;
}

} // namespace
