#pragma once
// Windows-style relative paths ("patcher\error.log", "3DDATA\STB\*") are the
// launcher's own spelling of paths; here they become native paths.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Turns every backslash into a slash: "patcher\skin_pelora" -> "patcher/skin_pelora".
std::string nativePath(std::string_view windowsPath);

// Joins two Windows-style parts with one backslash between them.
std::string joinWindowsPath(std::string_view left, std::string_view right);

// True for a path that is absolute (either slash, or a drive prefix such as
// "C:") or that climbs out of its base through a ".." part.
bool escapesBase(std::string_view relativePath);

// The components of a game path (relative, '\' or '/' between components),
// with "." dropped and ".." applied, into OUT. False with errno EXDEV for an
// absolute path ("/x", "\x", "C:x") or one that climbs above its base, EINVAL
// for a NUL byte.
bool splitGamePath(std::string_view relative, std::vector<std::string> &out);

} // namespace platform
