// Feeds arbitrary bytes to the style file reader as a whole file, and its
// first line to the value rule alone. Checks: a value reads the same as a
// bounded strtoll of the same text; a file reads the same with "\r\n" line
// ends as with "\n" ones.
#include "app/style_file.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char *kSections[] = {"minimize", "close", "start", "notice", "frame", "text", "progress", ""};
const char *kKeys[] = {"xcoord", "ycoord", "width", "height"};

std::string scratchFile(const char *suffix) {
  static const std::string folder = [] {
    char pattern[] = "/tmp/fuzz-style-XXXXXX";
    const char *made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder + "/" + suffix;
}

void writeFile(const std::string &path, const std::string &data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

// The value rule for decimal text, written independently: blanks, a sign,
// digits; saturated at the int range.
bool decimalOracle(const std::string &text, int &out) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
    ++i;
  std::size_t digits = i;
  if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
  if (digits + 1 < text.size() && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X'))
    return false; // hexadecimal: not this oracle's rule
  std::size_t end = digits;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9')
    ++end;
  if (end - digits > 15) return false; // beyond what the oracle below holds exactly
  const long long n = end == digits ? 0 : std::strtoll(text.substr(i, end - i).c_str(), nullptr, 10);
  out = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);

  const std::string firstLine = input.substr(0, input.find('\n'));
  int expected = 0;
  if (firstLine.find('\0') == std::string::npos && decimalOracle(firstLine, expected) &&
      profileValueAsInt(firstLine) != expected)
    std::abort();

  const std::string lf = scratchFile("lf.style"), crlf = scratchFile("crlf.style");
  writeFile(lf, input);
  std::string withCr;
  for (const char c : input) {
    if (c == '\n') withCr += '\r';
    withCr += c;
  }
  writeFile(crlf, withCr);
  for (const char *section : kSections) {
    const StyleRect a = readStyleRect(lf, section), b = readStyleRect(crlf, section);
    if (!(a == b)) std::abort();
    for (const char *key : kKeys)
      readProfileInt(lf, section, key);
  }
  return 0;
}
