#include "vfs/vfs_start.h"

#include "platform/file_ops.h"
#include "platform/module_folders.h"
#include "platform/process_launch.h"
#include "vfs/host_vfs_access.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Destroyed at program end, which unloads the library (or ends its helper).
std::unique_ptr<VFS_Controler> globalController;
std::unique_ptr<ControllerVfsAccess> globalAccess;
std::unique_ptr<HostVfsAccess> globalHost;

Failure vfsFailure(const std::string &text) { return failureOf(FailureReason::Vfs, "%s", text.c_str()); }

// Debian's Wine is a script that runs the 32-bit loader it names on a line
// "wine32=PATH" and, when that is missing, only warns and runs the 64-bit one,
// which cannot run the helper. That is cheap to see before the helper is
// started: the script's first lines are read and the loader looked for. The
// missing loader, or none (another Wine is left to the helper's greeting).
std::optional<std::string> missingWine32Loader(const std::string &wine) {
  // The head of the file only: Wine may as well be a large program.
  std::ifstream file(wine, std::ios::binary);
  std::string head(4096, '\0');
  file.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  if (head.rfind("#!", 0) != 0) return std::nullopt;
  std::istringstream script(head);
  std::string line;
  while (std::getline(script, line)) {
    if (line.rfind("wine32=", 0) != 0) continue;
    std::string loader = line.substr(7);
    while (!loader.empty() && (loader.back() == '\r' || loader.back() == ' ' || loader.back() == '"'))
      loader.pop_back();
    if (!loader.empty() && loader.front() == '"') loader.erase(0, 1);
    // Only a plain absolute path is understood; anything else is the greeting's to find.
    if (loader.empty() || loader.front() != '/' || loader.find_first_of("$`") != std::string::npos) return std::nullopt;
    std::error_code ec;
    const auto status = std::filesystem::status(loader, ec);
    // Only a loader that is plainly not there (or not a program) is told here.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return std::nullopt;
    const auto exec =
        std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec;
    if (!ec && std::filesystem::is_regular_file(status) &&
        (status.permissions() & exec) != std::filesystem::perms::none)
      return std::nullopt;
    return loader;
  }
  return std::nullopt;
}

// The game's Windows library through the helper under Wine, for a system
// whose own library format is another: the helper started, its greeting on
// the way. The failure when Wine or the helper is missing or could not be
// started.
MaybeFailure startHost(const std::vector<std::string> &hostFolders) {
  const std::string head = std::string("Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll\n") +
                           kVfsWindowsLibraryName + " is a Windows library";
  const std::optional<std::string> wine = platform::findWine();
  if (!wine) {
    if (const auto chosen = platform::wineChoice())
      return vfsFailure(head + ": loading it needs Wine, and WINE names \"" + *chosen +
                        "\", which is not a program that can be run. Set WINE to the full path of "
                        "a Wine program, or unset it to use the system's wine.");
    return vfsFailure(head +
                      ": loading it needs Wine with its 32-bit part (wine32). On Debian: sudo dpkg --add-architecture "
                      "i386 && sudo apt update && sudo apt install wine wine32");
  }
  if (const std::optional<std::string> loader = missingWine32Loader(*wine))
    return vfsFailure(head + ": loading it needs Wine with its 32-bit part (wine32), which is not installed (" + *wine +
                      " runs " + *loader +
                      ", which is missing). On Debian: sudo dpkg --add-architecture i386 && sudo apt update && sudo "
                      "apt install wine32");
  const std::optional<std::string> host = findVfsHostProgram(hostFolders);
  if (!host) {
    std::string text = head + "; the launcher loads it through its helper " + kVfsHostProgramName +
                       " under Wine, and that was looked for in:";
    for (const std::string &folder : hostFolders)
      text += "\n  " + folder;
    return vfsFailure(text + "\nReinstall the launcher with its Windows helper.");
  }
  std::unique_ptr<HostVfsAccess> started = HostVfsAccess::start({*wine, *host});
  if (MaybeFailure failure = started->failure()) return failure;
  globalHost = std::move(started);
  return std::nullopt;
}

VfsStart start(const std::vector<std::string> &folders, const std::vector<std::string> &hostFolders, bool sayWhere) {
  stopVfsController();
  try {
    globalController = std::make_unique<VFS_Controler>(folders);
  } catch (const VFS_Controler::VFS_Exception &e) {
    // Only the library's own absence gets the search report; a missing
    // function names itself.
    const bool notLoaded = std::string(e.what()).rfind("Impossible de charger", 0) == 0;
    // No library of this system, but the game's Windows one in the game
    // folder: bound through the helper.
    if (notLoaded && kVfsLibraryFileName != kVfsWindowsLibraryName &&
        folderHoldsWindowsVfsLibrary(platform::currentFolder())) {
      if (MaybeFailure failure = startHost(hostFolders)) return {nullptr, std::move(failure)};
      return {globalHost.get(), std::nullopt};
    }
    if (sayWhere && notLoaded) return {nullptr, vfsFailure(e.what() + ("\n" + vfsLibrarySearchReport(folders)))};
    return {nullptr, vfsFailure(e.what())};
  }
  globalAccess = std::make_unique<ControllerVfsAccess>(*globalController);
  return {globalAccess.get(), std::nullopt};
}

} // namespace

VfsStart startVfsController() { return start(defaultVfsLibraryFolders(), platform::moduleFolders(), false); }

VfsStart startVfsController(const std::vector<std::string> &folders) {
  return start(folders, platform::moduleFolders(), false);
}

VfsStart startVfsController(const std::vector<std::string> &folders, const std::vector<std::string> &hostFolders) {
  return start(folders, hostFolders, false);
}

VfsStart startVfsControllerForWindow() { return start(defaultVfsLibraryFolders(), platform::moduleFolders(), true); }

std::string vfsLibrarySearchReport(const std::vector<std::string> &folders) {
  std::string text = std::string("The game's VFS library ") + kVfsLibraryFileName + " was looked for in:";
  for (const std::string &folder : folders) {
    text += "\n  " + folder;
    std::error_code ec;
    // With ec, a check that fails gives false instead of throwing, so that folder is listed
    // without the note.
    if (std::filesystem::exists(std::filesystem::path(folder) / kVfsLibraryFileName, ec))
      text += std::string(" (") + kVfsLibraryFileName + " is there but could not be loaded)";
  }
  text += std::string("\nPut ") + kVfsLibraryFileName + " in the game folder.";
  return text;
}

VFS_Controler *vfsController() { return globalController.get(); }

VfsAccess *vfsAccess() {
  if (globalHost) return globalHost.get();
  return globalAccess.get();
}

void stopVfsController() {
  globalAccess.reset();
  globalController.reset();
  // Its input closes: the helper ends, and the library with it.
  globalHost.reset();
}
