/*
 * Converts, joins and checks Windows-style paths purely as text, without touching the file system.
 */
#include "platform/win_path.h"

#include <cerrno>

namespace platform {

std::string nativePath(std::string_view windowsPath) {
  std::string out(windowsPath);
  for (char &c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string joinWindowsPath(std::string_view left, std::string_view right) {
  std::string out(left);
  // An empty left part adds no separator, so the result stays relative.
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += right;
  return out;
}

bool escapesBase(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  if (path.size() >= 2 && path[1] == ':') return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    // Any ".." part counts, even in "a\..\b", which splitGamePath accepts and reduces to "b".
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool splitGamePath(std::string_view relative, std::vector<std::string> &out) {
  out.clear();
  if (relative.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) {
    errno = EXDEV;
    return false;
  }
  if (relative.size() >= 2 && relative[1] == ':') {
    errno = EXDEV;
    return false;
  }
  size_t start = 0;
  // Reaching the size itself yields one last empty part, which is ignored, and then ends the loop.
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") {
      // "a\.\b\..\c" gives "a" and "c", while "a\..\..\b" fails at the second "..". OUT is empty
      // after every failure.
      if (out.empty()) {
        errno = EXDEV;
        return false;
      }
      out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    start = end + 1;
  }
  return true;
}

} // namespace platform
