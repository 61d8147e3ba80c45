/*
 * Finds the installed skin, copies it into a game folder and words the messages about it.
 * copySkinInto lists the files to take, writes each through a temporary file into a staging
 * folder, makes that durable and then renames it to the path from workspaceSkinPath. The order
 * matters: nothing appears at the skin's place before the rename, and a failure once staging has
 * begun removes the staging folder.
 */
#include "app/default_skin.h"

#include "platform/module_folders.h"
#include "platform/system_error.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A skin's files are small bitmaps and a style file.
constexpr std::uintmax_t kLargestSkinFile = 16 * 1024 * 1024;

// Below patcher, like the skin folder itself, so the finished copy gets into place by a single
// rename.
const char *const kStagingFolder = "patcher\\tmp\\skin-copy";

std::string failure(const std::string &what, int code) { return what + ": " + platform::systemErrorText(code); }

} // namespace

std::string installedSkinFolder(const std::string &skinFolder) {
  const fs::path folder = fs::u8path(platform::installedDataFolder()) / fs::u8path(skinFolder);
  std::error_code ec;
  // The style file stands for the whole skin: a folder without it, or one that cannot be examined,
  // gives "".
  if (!fs::is_regular_file(folder / "tessarin.style", ec)) return "";
  return folder.u8string();
}

std::string workspaceSkinPath(const std::string &skinFolder) { return "patcher\\" + skinFolder; }

SkinCopyResult copySkinInto(const platform::GuardedFolder &game, const std::string &source,
                            const std::string &skinFolder) {
  SkinCopyResult result;
  // The regular files of the folder; links and folders are no part of a skin.
  std::vector<fs::path> files;
  std::error_code ec;
  // Names are UTF-8 on every system (on Windows a plain path would be read in
  // the ANSI code page).
  for (fs::directory_iterator it(fs::u8path(source), ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from EC, which ends the loop: an entry that cannot be examined is only skipped.
    std::error_code kindError;
    // Looks at the entry itself, so a link to a regular file does not pass as one.
    const fs::file_status status = it->symlink_status(kindError);
    if (kindError || !fs::is_regular_file(status)) continue;
    // Larger files are passed over without an error.
    if (it->file_size(kindError) > kLargestSkinFile || kindError) continue;
    files.push_back(it->path());
  }
  if (ec) {
    result.error = "cannot read " + source + ": " + ec.message();
    return result;
  }

  game.deleteTree(kStagingFolder); // a copy a killed start left
  if (!game.createFolders(kStagingFolder)) {
    result.error = failure(std::string("cannot create ") + kStagingFolder, errno);
    return result;
  }
  // WHY is built before the call, errno included, so deleteTree cannot change the code that is
  // reported.
  const auto fail = [&](const std::string &why) {
    game.deleteTree(kStagingFolder);
    result.error = why;
    return result;
  };
  std::vector<char> buffer(256 * 1024);
  for (const fs::path &path : files) {
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno, and 0 would read as success, so EIO takes its place.
    if (!in) return fail(failure("cannot read " + path.u8string(), errno ? errno : EIO));
    platform::TempFile temp = game.createTemporary();
    if (!temp.valid()) return fail(failure("cannot create a temporary file in patcher\\tmp", errno));
    // The last read usually falls short and ends the loop, but its bytes still count: 300 KB
    // arrive as 256 KB and then 44 KB.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const std::streamsize n = in.gcount();
      if (n > 0 && !temp.write(buffer.data(), static_cast<std::size_t>(n))) {
        // Saved first, because discard may change errno.
        const int code = errno;
        temp.discard();
        return fail(failure("cannot write in patcher\\tmp", code));
      }
    }
    // The end of the file stops the loop too; bad() tells a read error from it, so a partly read
    // file is not committed.
    if (in.bad()) {
      temp.discard();
      return fail("cannot read " + path.u8string());
    }
    const std::string target = std::string(kStagingFolder) + "\\" + path.filename().u8string();
    if (!temp.commit(target, platform::CommitMode::NoReplace)) return fail(failure("cannot write " + target, errno));
  }
  // On the disk before it goes into place whole; a skin folder that appeared
  // meanwhile is kept.
  std::string failedPath;
  if (!game.makeChangesDurable(&failedPath)) return fail(failure("cannot write " + failedPath, errno));
  if (!game.rename(kStagingFolder, workspaceSkinPath(skinFolder), platform::CommitMode::NoReplace))
    return fail(failure("cannot create " + workspaceSkinPath(skinFolder), errno));
  // Covers the rename itself. Its result is not looked at, as the skin is already in place.
  game.makeChangesDurable();
  result.copied = true;
  return result;
}

std::string firstRunBoxText(const char *text, const std::string &gameFolder, const std::string &skinFolder,
                            const std::string &installedSkin) {
  std::string box = text;
  // The folder's own separator: '\\' in a Windows path, '/' elsewhere.
  const char separator =
      gameFolder.find('\\') != std::string::npos && gameFolder.find('/') == std::string::npos ? '\\' : '/';
  // "C:\Games" gets a separator before "patcher.", "/games/" does not, and an empty folder leaves
  // just "patcher.".
  box += "\n\nCopy the skin folder " + skinFolder + " (tessarin.style and its bitmaps) into " + gameFolder +
         (gameFolder.empty() || gameFolder.back() == separator ? "" : std::string(1, separator)) + "patcher.";
  if (!installedSkin.empty()) box += "\nThe default skin is in " + installedSkin + ".";
  return box;
}

std::string skinCopiedStatusText(const std::string &skinFolder, const std::string &source) {
  std::string text = "Status: Default skin copied into " + workspaceSkinPath(skinFolder) + ".\r\nInfo: from " + source +
                     "\r\nProgress:-----";
  // The limit is in bytes and takes the end, so a very long SOURCE costs the Progress part first.
  if (text.size() > 1023) text.resize(1023);
  return text;
}
