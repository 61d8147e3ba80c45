#pragma once
// The system's texts are 8-bit strings: the built-in ones in Windows-1252
// (the VFS library's French messages), others as they came (file names from
// the server, paths). The window's toolkit takes UTF-8 only; this is the one
// conversion at that boundary.
#include <string>

// TEXT as UTF-8: text that is valid UTF-8 already stays as it is; any other
// text is read as Windows-1252 (bytes that code page leaves undefined become
// U+FFFD).
std::string systemTextToUtf8(const std::string &text);
