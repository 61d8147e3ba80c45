/*
 * Joins the program's folder and the skin's workspace path, and returns the result only if
 * tessarin.style is there and is not a folder.
 */
#include "win32/installed_skin.h"

#include "app/default_skin.h"
#include "platform/file_ops.h"

std::string installedSkinBesideProgram(const std::string &skinFolder) {
  std::string folder = platform::programFolder();
  if (folder.empty()) return "";
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  folder += workspaceSkinPath(skinFolder);
  if (!platform::pathExists(folder + "\\tessarin.style") || platform::isFolder(folder + "\\tessarin.style")) return "";
  return folder;
}
