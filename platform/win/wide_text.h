#pragma once
// The engine's UTF-8 and the system's UTF-16, converted at the boundary of
// every W function.
#include <string>
#include <string_view>

namespace platform::win {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

} // namespace platform::win
