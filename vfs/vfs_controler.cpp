/*
 * Loads the game's VFS library at run time and forwards calls to it through a table of untyped
 * entry points. Construction either fills the whole table or throws, so the methods use its
 * entries without checking them. A successful open stores the index handle that additions and
 * removals then pass to the library, so open comes first. The handle stays zero until then, which
 * is what isOpen tests.
 */
#include "vfs/vfs_controler.h"

#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/module_folders.h"
#include "platform/win_path.h"

#include <cstdio>

const std::string kVfsLibraryFileName = platform::moduleFileName("HarrowVFS");

// The order is a contract: bind stores each address at its name's position, and the constants
// below index that same table.
const char *const VFS_Controler::kFunctionNames[kFunctionCount] = {
    "_OpenVFS@8",          "_CloseVFS@4",       "_VGetError@0",        "_VGetVfsCount@4",   "_VGetVfsNames@16",
    "_VAddVfs@8",          "_VClearBlankAll@8", "_VGetFileCount@8",    "_VGetFileNames@20", "_VGetFileInfo@16",
    "_VSetFileInfo@12",    "_VFileExists@8",    "_VFileExistsInVfs@8", "_ComputeCrc@8",     "_VOpenFile@8",
    "_VRemoveFile@8",      "_vfread@16",        "_vfseek@12",          "_vftell@4",         "_vfeof@4",
    "_vfgetsize@4",        "_VGetFileLength@8", "_VTestFile@8",        "_VCloseFile@4",     "_VAddFile@36",
    "_VGetTotFileCount@4", "_VGetCurVersion@4", "_VSetCurVersion@8",   "_VGetStdVersion@4", "_VSetStdVersion@8",
};

namespace {

// Positions in the binding order of the five functions that are called.
constexpr int kOpenVfs = 0;
constexpr int kGetError = 2;
constexpr int kFileExistsInVfs = 12;
constexpr int kRemoveFile = 15;
// Fifth name of the fifth row of five: 4 * 5 + 4 = 24. The suffix @36 matches nine 4-byte
// arguments in AddFileFn.
constexpr int kAddFile = 24;

using OpenVfsFn = std::uint32_t(PELORA_LIBRARY_CALL *)(const char *indexFile, const char *mode);
using GetErrorFn = std::uint32_t(PELORA_LIBRARY_CALL *)();
using FileExistsInVfsFn = int(PELORA_LIBRARY_CALL *)(std::uint32_t handle, const char *name);
using RemoveFileFn = int(PELORA_LIBRARY_CALL *)(std::uint32_t handle, const char *name);
using AddFileFn = int(PELORA_LIBRARY_CALL *)(std::uint32_t handle, const char *vfsArchive, const char *diskPath,
                                             const char *name, int level, int, int, int, int);

// The cast is unchecked: Fn must be the type that belongs to the index, or the call passes its
// arguments wrongly.
template <typename Fn> Fn entry(void *const *entryPoints, int index) {
  return reinterpret_cast<Fn>(entryPoints[index]);
}

} // namespace

std::vector<std::string> defaultVfsLibraryFolders() {
  std::vector<std::string> folders = {platform::currentFolder()};
  for (const std::string &folder : platform::moduleFolders())
    folders.push_back(folder);
  return folders;
}

std::string vfsSymbolName(const std::string &decoratedName) { return platform::exportedSymbolName(decoratedName); }

VFS_Controler::VFS_Controler() : VFS_Controler(defaultVfsLibraryFolders()) {}

VFS_Controler::VFS_Controler(const std::vector<std::string> &folders) { bind(folders); }

VFS_Controler::~VFS_Controler() {
  // The index is not closed through the library: unloading is all.
  module_.unload();
  archiveHandle_ = 0;
}

void VFS_Controler::bind(const std::vector<std::string> &folders) {
  archiveHandle_ = 0;
  std::vector<std::string> candidates;
  for (const std::string &folder : folders)
    candidates.push_back(folder + "/" + kVfsLibraryFileName);
  // One load call gets the full candidate list, in folder order. vfs_start.cpp recognises this
  // failure by the message's opening words, so the two must change together.
  if (!module_.load(candidates))
    throw VFS_Exception("Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll");
  for (int i = 0; i < kFunctionCount; ++i) {
    entryPoints_[i] = module_.symbol(vfsSymbolName(kFunctionNames[i]));
    if (!entryPoints_[i]) {
      // The game's own message names _vfseek@12 this way; operators know it so.
      const std::string shown = std::string(kFunctionNames[i]) == "_vfseek@12" ? "_vseek@12" : kFunctionNames[i];
      // A throw from here leaves the constructor unfinished, so the destructor's body, with its
      // own unload, will not run.
      module_.unload();
      throw VFS_Exception("Impossible de trouver la fonction '" + shown + "'");
    }
  }
}

bool VFS_Controler::open(const std::string &indexFile, const std::string &mode) {
  const std::uint32_t handle = entry<OpenVfsFn>(entryPoints_, kOpenVfs)(indexFile.c_str(), mode.c_str());
  // A failed open leaves any earlier handle in place.
  if (handle == 0) return false;
  archiveHandle_ = handle;
  return true;
}

bool VFS_Controler::addFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
                            int level) {
  // A file that cannot be read is never handed to the library.
  if (!platform::File::openForReading(platform::nativePath(diskPath)).valid()) return false;
  return addReadableFile(vfsArchive, diskPath, name, level);
}

bool VFS_Controler::addReadableFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
                                    int level) {
  entry<AddFileFn>(entryPoints_, kAddFile)(archiveHandle_, vfsArchive.c_str(), diskPath.c_str(), name.c_str(), level, 0,
                                           0, 0, 0);
  // The addition's own return value is ignored. Only the low 16 bits decide: 0x00010000 counts as
  // added, 0x00010002 as failed.
  return (entry<GetErrorFn>(entryPoints_, kGetError)() & 0xFFFFu) == 0;
}

int VFS_Controler::removeFile(const std::string &name) {
  // Zero here means the name is absent; otherwise the library's answer is passed on unchanged.
  if (!entry<FileExistsInVfsFn>(entryPoints_, kFileExistsInVfs)(archiveHandle_, name.c_str())) return 0;
  return entry<RemoveFileFn>(entryPoints_, kRemoveFile)(archiveHandle_, name.c_str());
}
