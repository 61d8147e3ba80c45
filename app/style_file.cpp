/*
 * Looks up integers in an INI file by scanning it line by line. readStyleRect makes four
 * readProfileInt calls, and each of them has findValue open the file and read from the top, with
 * profileValueAsInt converting the text found. Nothing is cached, so a change to the file shows at
 * the next read.
 */
#include "app/style_file.h"

#include "platform/win_path.h"

#include <cctype>
#include <climits>
#include <fstream>

namespace {

std::string trimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  // The cast matters because std::isspace is undefined for negative char values.
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return s.substr(b, e - b);
}

bool sameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The text of KEY in SECTION, or false when the file, section or key is missing.
bool findValue(const std::string &path, const std::string &section, const std::string &key, std::string &value) {
  // Binary mode leaves the carriage return of a CRLF line in place; trimmed removes it.
  std::ifstream in(platform::nativePath(path), std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inSection = false, sectionSeen = false;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      // Without a closing bracket the rest of the line is the name, so "[frame" still opens
      // section frame.
      const std::string name = trimmed(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // Only the first section of a name is read.
      inSection = !sectionSeen && sameName(name, section);
      // Once set, this keeps a later section of the same name closed, even if the key was not in
      // the first one.
      if (inSection) sectionSeen = true;
      continue;
    }
    if (!inSection) continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (sameName(trimmed(t.substr(0, eq)), key)) {
      // Only the first '=' splits the line, so "a=b=c" has the value "b=c". An empty value still
      // counts as found and ends the search.
      value = trimmed(t.substr(eq + 1));
      return true;
    }
  }
  return false;
}

} // namespace

int profileValueAsInt(const std::string &value) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i])))
    ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  int base = 10;
  // The prefix is checked after the sign, so "-0x10" reads as -16; "0x" with no digits after it
  // reads as 0.
  if (i + 1 < value.size() && value[i] == '0' && (value[i + 1] == 'x' || value[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  long long n = 0;
  for (; i < value.size(); ++i) {
    const int c = std::tolower(static_cast<unsigned char>(value[i]));
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      break;
    n = n * base + digit;
    // The cap is one above INT_MAX so that negating it gives exactly INT_MIN; a positive value is
    // cut to INT_MAX below. It also keeps the next multiplication well inside long long.
    if (n > INT_MAX) n = static_cast<long long>(INT_MAX) + 1; // saturates instead of wrapping
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  return static_cast<int>(n);
}

int readProfileInt(const std::string &path, const std::string &section, const std::string &key) {
  std::string value;
  // A missing key gives the same 0 as a written zero, so callers cannot tell them apart.
  if (!findValue(path, section, key, value)) return 0;
  return profileValueAsInt(value);
}

StyleRect readStyleRect(const std::string &stylePath, const std::string &section) {
  StyleRect r;
  r.x = readProfileInt(stylePath, section, "xcoord");
  r.y = readProfileInt(stylePath, section, "ycoord");
  r.width = readProfileInt(stylePath, section, "width");
  r.height = readProfileInt(stylePath, section, "height");
  return r;
}
