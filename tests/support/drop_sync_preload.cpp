// Preloaded (LD_PRELOAD) into a program by tests and benchmarks to run it as
// if it never flushed anything to disk: fsync, fdatasync and sync_file_range
// return 0 without a system call for what PELORA_DROP_SYNC names ("all",
// "files" for regular files, "folders" for folders); syncfs and sync only
// for "all". Unset or empty: every call goes through.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool dropped(int fd) {
  const char *mode = std::getenv("PELORA_DROP_SYNC");
  if (!mode || !*mode) return false;
  if (std::strcmp(mode, "all") == 0) return true;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (std::strcmp(mode, "files") == 0) return S_ISREG(st.st_mode);
  if (std::strcmp(mode, "folders") == 0) return S_ISDIR(st.st_mode);
  return false;
}

bool dropAll() {
  const char *mode = std::getenv("PELORA_DROP_SYNC");
  return mode && std::strcmp(mode, "all") == 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int fsync(int fd) {
  return dropped(fd) ? 0 : static_cast<int>(::syscall(SYS_fsync, fd));
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  return dropped(fd) ? 0 : static_cast<int>(::syscall(SYS_fdatasync, fd));
}

__attribute__((visibility("default"))) int sync_file_range(int fd, std::int64_t offset, std::int64_t count,
                                                           unsigned flags) {
  return dropped(fd) ? 0 : static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, count, flags));
}

__attribute__((visibility("default"))) int syncfs(int fd) {
  return dropAll() ? 0 : static_cast<int>(::syscall(SYS_syncfs, fd));
}

__attribute__((visibility("default"))) void sync() {
  if (!dropAll()) ::syscall(SYS_sync);
}

} // extern "C"
