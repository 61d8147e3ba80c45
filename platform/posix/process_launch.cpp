#include "platform/process_launch.h"

#include "platform/file_ops.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace platform {

namespace {

// PROGRAM as an absolute path below the working folder: the search path is
// never consulted, whatever the name looks like.
std::string programPath(const std::string &program) {
  const std::string native = nativePath(program);
  if (!native.empty() && native[0] == '/') return native;
  return currentFolder() + "/" + native;
}

} // namespace

bool isWindowsExecutable(const std::string &path) {
  std::ifstream in(nativePath(path), std::ios::binary);
  char mark[2] = {0, 0};
  return in.read(mark, 2) && mark[0] == 'M' && mark[1] == 'Z';
}

namespace {

bool isRunnableFile(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// NAME looked up on the search path. An empty or relative entry would name
// the working folder, that is the game's folder: never taken from there.
std::optional<std::string> findOnPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/' && isRunnableFile(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> wineChoice() {
  const char *chosen = std::getenv("WINE");
  if (chosen && *chosen) return std::string(chosen);
  return std::nullopt;
}

std::optional<std::string> findWine() {
  // WINE names another Wine build, as Wine's own tools read it: an absolute
  // path, or a program name looked up on the search path.
  if (const auto chosen = wineChoice()) {
    if ((*chosen)[0] == '/') return isRunnableFile(*chosen) ? chosen : std::nullopt;
    if (chosen->find('/') != std::string::npos) return std::nullopt; // relative to the game folder: refused
    return findOnPath(*chosen);
  }
  return findOnPath("wine");
}

std::vector<std::string> launchArguments(const std::string &program, const std::optional<std::string> &wine) {
  const std::string path = programPath(program);
  if (wine && isWindowsExecutable(path)) return {*wine, path};
  return {path};
}

std::optional<int> launchProgram(const std::string &program) {
  const std::string path = programPath(program);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt; // errno from stat
  if (!S_ISREG(st.st_mode)) {
    setLastSystemError(EACCES);
    return std::nullopt;
  }
  std::optional<std::string> wine;
  if (isWindowsExecutable(path)) {
    wine = findWine();
    if (!wine) {
      setLastSystemError(ENOEXEC);
      return std::nullopt;
    }
  }
  const std::vector<std::string> args = launchArguments(program, wine);
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The launcher's descriptors (its lock file, the display connection) stay
  // with the launcher.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID; // the game outlives the launcher
#endif
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    setLastSystemError(rc);
    return std::nullopt;
  }
  setLastSystemError(0);
  return static_cast<int>(pid);
}

} // namespace platform
