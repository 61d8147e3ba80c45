#pragma once
// The system's texts are 8-bit strings (the built-in ones in Windows-1252,
// names from the server as they came); the window's W functions take UTF-16.
// This is the one conversion at that boundary.
#include <string>

// TEXT as UTF-16: text that is valid UTF-8 is read as UTF-8, any other text
// as Windows-1252 (the same rule as the GTK window's).
std::wstring systemTextToWide(const std::string &text);

// UTF-16 as UTF-8, for logs that tests and operators read.
std::string wideToUtf8(const std::wstring &text);
