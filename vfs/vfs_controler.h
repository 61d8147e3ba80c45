#pragma once
// The binding of the game's VFS library, loaded by name at run time. All 30
// functions are looked up at construction; five are called.
//
// The library is "HarrowVFS.dll" on Windows and the shared object
// "HarrowVFS.so" on Linux, searched first in the working folder (the game
// folder) and then in the program's folder. Its functions are __stdcall on
// Windows, exported under their decorated names ("_VAddFile@36"); on Linux
// they use the platform's C convention and the names without the suffix
// ("_VAddFile"), as platform::exportedSymbolName says.
#include "platform/dynamic_library.h"
#include "vfs/vfs_access.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

class VFS_Controler {
public:
  // Raised when the library or one of its functions cannot be bound.
  class VFS_Exception : public std::exception {
  public:
    explicit VFS_Exception(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
  };

  // Binds the library from the default folders; raises VFS_Exception.
  VFS_Controler();
  // Binds the library from FOLDERS, tried in order (tests and tools).
  explicit VFS_Controler(const std::vector<std::string> &folders);
  virtual ~VFS_Controler();
  VFS_Controler(const VFS_Controler &) = delete;
  VFS_Controler &operator=(const VFS_Controler &) = delete;

  bool open(const std::string &indexFile, const std::string &mode);
  bool isOpen() const { return archiveHandle_ != 0; }
  bool addFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name, int level);
  // As addFile, without opening DISKPATH first: for pelora-vfs-host, whose
  // launcher has just found the file readable on its side (an open under Wine
  // costs as much as the pipe's round trip several times over).
  bool addReadableFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name, int level);
  int removeFile(const std::string &name);

  static constexpr int kFunctionCount = 30;
  // The decorated names, in binding order.
  static const char *const kFunctionNames[kFunctionCount];

private:
  void bind(const std::vector<std::string> &folders);

  platform::DynamicLibrary module_;
  void *entryPoints_[kFunctionCount] = {};
  std::uint32_t archiveHandle_ = 0;
};

// The library's file name and the folders it is searched in.
extern const std::string kVfsLibraryFileName;
std::vector<std::string> defaultVfsLibraryFolders();
// The symbol that a decorated name is exported under (platform::exportedSymbolName).
std::string vfsSymbolName(const std::string &decoratedName);

// VfsAccess over a controller.
class ControllerVfsAccess : public VfsAccess {
public:
  explicit ControllerVfsAccess(VFS_Controler &controller) : controller_(controller) {}
  bool open(const std::string &indexFile, const std::string &mode) override {
    return controller_.open(indexFile, mode);
  }
  bool isOpen() const override { return controller_.isOpen(); }
  bool addFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
               int level) override {
    return controller_.addFile(vfsArchive, diskPath, name, level);
  }
  int removeFile(const std::string &name) override { return controller_.removeFile(name); }

private:
  VFS_Controler &controller_;
};
