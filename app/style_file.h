#pragma once
// The skin's style file "tessarin.style": an INI file of sections with integer
// keys, read the way the system's private-profile reader reads integers. A
// missing file, section or key, or a value that is no number, reads as 0.
#include <string>

struct StyleRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const StyleRect &o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

// The integer value of KEY in SECTION of the INI file at PATH (a Windows-style
// relative path). Names compare without regard to case; the first section and
// the first key of a name count; lines starting with ';' are comments. The
// value is leading blanks, an optional sign and decimal digits (or "0x" and
// hex digits); anything after the digits is ignored.
int readProfileInt(const std::string &path, const std::string &section, const std::string &key);

// Reads the keys "xcoord", "ycoord", "width" and "height" of SECTION.
StyleRect readStyleRect(const std::string &stylePath, const std::string &section);

// The integer a profile value text reads as (the rule above), for callers that
// already hold the text.
int profileValueAsInt(const std::string &value);
