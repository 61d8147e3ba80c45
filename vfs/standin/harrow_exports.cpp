// The stand-in for the game's VFS library: the 30 functions the launcher
// binds, exported under the names the controller looks up. Five work on the
// stand-in format; the other 25 only exist, as the launcher binds but never
// calls them. On Windows they are __stdcall and HarrowVFS.def exports them
// under the game's decorated names ("_OpenVFS@8"); elsewhere each carries the
// decorated name without its "@N" suffix as its symbol.
#include "vfs/standin/standin_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#define PELORA_EXPORT(symbol)
#define PELORA_VFS_CALL __stdcall
#define PELORA_EXPORT_PLAIN
#else
#define PELORA_EXPORT(symbol) __asm__(symbol) __attribute__((visibility("default")))
#define PELORA_VFS_CALL
#define PELORA_EXPORT_PLAIN __attribute__((visibility("default")))
#endif

namespace {

// Taken first in each of the five working functions, before record(), so the log shows the order
// in which the calls got their turn.
std::mutex storesLock;
// Handles are positions in this table plus one, so that 0 means failure.
std::vector<std::unique_ptr<vfs_standin::Store>> stores;
// Set by standinAddFile alone, on success as well. A failed open or remove leaves the code of the
// last addition in place.
std::uint32_t lastError = 0;

#ifdef PELORA_VFS_STANDIN_RECORD_CALLS
// Test builds record which working functions were called, in order.
std::string callLog;
// Leaves a space after each name, as in "_OpenVFS _VAddFile ". The caller must hold storesLock.
void record(const char *name) {
  callLog += name;
  callLog += ' ';
}
#else
// Empty, so that the working functions can call it without an #ifdef of their own.
void record(const char *) {}
#endif

// Handle 1 is stores[0]; with two stores open, 0 and 3 both give null. Entries are not removed, so
// a handle keeps its meaning, and the Store stays where it is when the table grows. Call it with
// storesLock held.
vfs_standin::Store *storeFor(std::uint32_t handle) {
  if (handle == 0 || handle > stores.size()) return nullptr;
  return stores[handle - 1].get();
}

} // namespace

extern "C" {

std::uint32_t PELORA_VFS_CALL standinOpenVfs(const char *indexFile, const char *mode) PELORA_EXPORT("_OpenVFS");
std::uint32_t PELORA_VFS_CALL standinGetError() PELORA_EXPORT("_VGetError");
int PELORA_VFS_CALL standinFileExistsInVfs(std::uint32_t handle, const char *name) PELORA_EXPORT("_VFileExistsInVfs");
int PELORA_VFS_CALL standinRemoveFile(std::uint32_t handle, const char *name) PELORA_EXPORT("_VRemoveFile");
int PELORA_VFS_CALL standinAddFile(std::uint32_t handle, const char *vfsArchive, const char *diskPath, const char *name,
                                   int level, int, int, int, int) PELORA_EXPORT("_VAddFile");

std::uint32_t PELORA_VFS_CALL standinOpenVfs(const char *indexFile, const char *mode) {
  std::lock_guard<std::mutex> guard(storesLock);
  record("_OpenVFS");
#ifdef PELORA_VFS_STANDIN_PRINTS
  // Test builds talk on the standard output, as some libraries do.
  std::printf("opening %s\n", indexFile ? indexFile : "(none)");
  std::fflush(stdout);
#endif
  if (!indexFile || !mode) return 0;
  const std::string m = mode;
  // "r+" reads and writes what is there; "r" only reads. Nothing is created.
  if (m != "r+" && m != "r") return 0;
  std::unique_ptr<vfs_standin::Store> store = vfs_standin::Store::open(indexFile, m == "r+", nullptr);
  if (!store) return 0;
  stores.push_back(std::move(store));
  return static_cast<std::uint32_t>(stores.size());
}

std::uint32_t PELORA_VFS_CALL standinGetError() {
  std::lock_guard<std::mutex> guard(storesLock);
  record("_VGetError");
  return lastError;
}

int PELORA_VFS_CALL standinFileExistsInVfs(std::uint32_t handle, const char *name) {
  std::lock_guard<std::mutex> guard(storesLock);
  record("_VFileExistsInVfs");
  vfs_standin::Store *store = storeFor(handle);
  return store && name && store->contains(name) ? 1 : 0;
}

int PELORA_VFS_CALL standinRemoveFile(std::uint32_t handle, const char *name) {
  std::lock_guard<std::mutex> guard(storesLock);
  record("_VRemoveFile");
  vfs_standin::Store *store = storeFor(handle);
  return store && name && store->remove(name) ? 1 : 0;
}

#ifndef PELORA_VFS_STANDIN_WITHOUT_ADDFILE
int PELORA_VFS_CALL standinAddFile(std::uint32_t handle, const char *vfsArchive, const char *diskPath, const char *name,
                                   int, int, int, int, int) {
  // The level only matters to the game's own format.
  std::lock_guard<std::mutex> guard(storesLock);
  record("_VAddFile");
#ifdef PELORA_VFS_STANDIN_EXIT_AFTER_ADDS
  // Test builds end their process at a known addition, as a library that
  // crashes takes its program down.
  static int adds = 0;
  if (++adds > PELORA_VFS_STANDIN_EXIT_AFTER_ADDS) std::_Exit(3);
#endif
#ifdef PELORA_VFS_STANDIN_PRINTS
  std::printf("adding %s\n", name ? name : "(none)");
  std::fflush(stdout);
#endif
  vfs_standin::Store *store = storeFor(handle);
  if (!store)
    lastError = vfs_standin::kBadHandle;
  else if (!vfsArchive || !diskPath || !name)
    lastError = vfs_standin::kBadName;
  else
    lastError = store->add(vfsArchive, diskPath, name);
  return lastError == vfs_standin::kOk ? 1 : 0;
}
#endif

#ifdef PELORA_VFS_STANDIN_RECORD_CALLS
PELORA_EXPORT_PLAIN const char *standinCallLog() { return callLog.c_str(); }
PELORA_EXPORT_PLAIN void standinClearCallLog() { callLog.clear(); }
#endif

// Bound, never called: no behaviour.
#define PELORA_UNUSED_EXPORT(cname, symbol, ...)                                                                       \
  int PELORA_VFS_CALL cname(__VA_ARGS__) PELORA_EXPORT(symbol);                                                        \
  int PELORA_VFS_CALL cname(__VA_ARGS__) { return 0; }

using A = std::uint32_t;
// Each line becomes a declaration carrying the exported name and a body that returns 0; the number
// of A's is the number of 32-bit arguments. After this call the handle still works, because the
// Store stays in the table.
PELORA_UNUSED_EXPORT(standinCloseVfs, "_CloseVFS", A)
PELORA_UNUSED_EXPORT(standinGetVfsCount, "_VGetVfsCount", A)
PELORA_UNUSED_EXPORT(standinGetVfsNames, "_VGetVfsNames", A, A, A, A)
PELORA_UNUSED_EXPORT(standinAddVfs, "_VAddVfs", A, A)
PELORA_UNUSED_EXPORT(standinClearBlankAll, "_VClearBlankAll", A, A)
PELORA_UNUSED_EXPORT(standinGetFileCount, "_VGetFileCount", A, A)
PELORA_UNUSED_EXPORT(standinGetFileNames, "_VGetFileNames", A, A, A, A, A)
PELORA_UNUSED_EXPORT(standinGetFileInfo, "_VGetFileInfo", A, A, A, A)
PELORA_UNUSED_EXPORT(standinSetFileInfo, "_VSetFileInfo", A, A, A)
PELORA_UNUSED_EXPORT(standinFileExists, "_VFileExists", A, A)
PELORA_UNUSED_EXPORT(standinComputeCrc, "_ComputeCrc", A, A)
PELORA_UNUSED_EXPORT(standinOpenFile, "_VOpenFile", A, A)
PELORA_UNUSED_EXPORT(standinFileRead, "_vfread", A, A, A, A)
#ifndef PELORA_VFS_STANDIN_WITHOUT_VFSEEK
PELORA_UNUSED_EXPORT(standinFileSeek, "_vfseek", A, A, A)
#endif
PELORA_UNUSED_EXPORT(standinFileTell, "_vftell", A)
PELORA_UNUSED_EXPORT(standinFileEof, "_vfeof", A)
PELORA_UNUSED_EXPORT(standinFileGetSize, "_vfgetsize", A)
PELORA_UNUSED_EXPORT(standinGetFileLength, "_VGetFileLength", A, A)
PELORA_UNUSED_EXPORT(standinTestFile, "_VTestFile", A, A)
PELORA_UNUSED_EXPORT(standinCloseFile, "_VCloseFile", A)
PELORA_UNUSED_EXPORT(standinGetTotFileCount, "_VGetTotFileCount", A)
PELORA_UNUSED_EXPORT(standinGetCurVersion, "_VGetCurVersion", A)
PELORA_UNUSED_EXPORT(standinSetCurVersion, "_VSetCurVersion", A, A)
PELORA_UNUSED_EXPORT(standinGetStdVersion, "_VGetStdVersion", A)
PELORA_UNUSED_EXPORT(standinSetStdVersion, "_VSetStdVersion", A, A)

} // extern "C"
