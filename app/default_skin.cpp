#include "app/default_skin.h"

#include "platform/module_folders.h"
#include "platform/system_error.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A skin's files are small bitmaps and a style file.
constexpr off_t kLargestSkinFile = 16 * 1024 * 1024;

const char *const kStagingFolder = "patcher\\tmp\\skin-copy";

bool plainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

std::string failure(const std::string &what, int code) { return what + ": " + platform::systemErrorText(code); }

} // namespace

std::string installedSkinFolder(const std::string &skinFolder) {
  const std::string folder = platform::installedDataFolder() + "/" + skinFolder;
  struct stat st;
  if (::stat((folder + "/tessarin.style").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return folder;
}

std::string workspaceSkinPath(const std::string &skinFolder) { return "patcher\\" + skinFolder; }

SkinCopyResult copySkinInto(const platform::GuardedFolder &game, const std::string &source,
                            const std::string &skinFolder) {
  SkinCopyResult result;
  DIR *dir = ::opendir(source.c_str());
  if (!dir) {
    result.error = failure("cannot read " + source, errno);
    return result;
  }
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(dir))
    if (plainName(e->d_name)) names.push_back(e->d_name);
  ::closedir(dir);

  game.deleteTree(kStagingFolder); // a copy a killed start left
  if (!game.createFolders(kStagingFolder)) {
    result.error = failure(std::string("cannot create ") + kStagingFolder, errno);
    return result;
  }
  const auto fail = [&](const std::string &why) {
    game.deleteTree(kStagingFolder);
    result.error = why;
    return result;
  };
  std::vector<char> buffer(256 * 1024);
  for (const std::string &name : names) {
    const std::string path = source + "/" + name;
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
      if (errno == ELOOP) continue; // links are not part of a skin
      return fail(failure("cannot read " + path, errno));
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestSkinFile) {
      ::close(in);
      continue;
    }
    platform::TempFile temp = game.createTemporary();
    if (!temp.valid()) {
      const int code = errno;
      ::close(in);
      return fail(failure("cannot create a temporary file in patcher\\tmp", code));
    }
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int code = errno;
        ::close(in);
        temp.discard();
        return fail(failure("cannot read " + path, code));
      }
      if (n == 0) break;
      if (!temp.write(buffer.data(), static_cast<std::size_t>(n))) {
        const int code = errno;
        ::close(in);
        temp.discard();
        return fail(failure("cannot write in patcher\\tmp", code));
      }
    }
    ::close(in);
    if (!temp.commit(std::string(kStagingFolder) + "\\" + name, platform::CommitMode::NoReplace, true))
      return fail(failure("cannot write " + std::string(kStagingFolder) + "\\" + name, errno));
  }
  // Into place whole; a skin folder that appeared meanwhile is kept.
  if (!game.rename(kStagingFolder, workspaceSkinPath(skinFolder), platform::CommitMode::NoReplace))
    return fail(failure("cannot create " + workspaceSkinPath(skinFolder), errno));
  result.copied = true;
  return result;
}

std::string firstRunBoxText(const char *text, const std::string &gameFolder, const std::string &skinFolder,
                            const std::string &installedSkin) {
  std::string box = text;
  box += "\n\nCopy the skin folder " + skinFolder + " (tessarin.style and its bitmaps) into " + gameFolder +
         (gameFolder.empty() || gameFolder.back() == '/' ? "" : "/") + "patcher.";
  if (!installedSkin.empty()) box += "\nThe default skin is in " + installedSkin + ".";
  return box;
}

std::string skinCopiedStatusText(const std::string &skinFolder, const std::string &source) {
  std::string text = "Status: Default skin copied into " + workspaceSkinPath(skinFolder) + ".\r\nInfo: from " + source +
                     "\r\nProgress:-----";
  if (text.size() > 1023) text.resize(1023);
  return text;
}
