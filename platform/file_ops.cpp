/*
 * Relative paths go to the guarded folder; absolute ones are written to a ".tmp" sibling, synced
 * and closed before the rename exposes the content.
 */
#include "platform/file_ops.h"

#include "platform/file.h"
#include "platform/guarded_folder.h"

#include <cerrno>

namespace platform {

bool writeFileAtomically(const std::string &path, const std::string &content) {
  if (!isAbsolutePath(path)) return GuardedFolder::current().writeFileAtomically(path, content);
  const std::string temp = path + ".tmp";
  File file = File::create(temp, false);
  if (!file.valid()) return false;
  if (!file.write(content.data(), content.size()) || !file.sync() || !file.close() || !renamePath(temp, path)) {
    // The cleanup calls may overwrite errno, so the original failure's reason is restored
    // afterwards.
    const int saved = errno;
    file.close();
    deletePath(temp);
    errno = saved;
    return false;
  }
  return true;
}

} // namespace platform
