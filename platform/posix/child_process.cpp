#include "platform/child_process.h"

#include "platform/posix/fd_io.h"
#include "platform/system_error.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace platform {

namespace {

constexpr std::size_t kErrorTailSize = 4096;

void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

} // namespace

ChildProcess::~ChildProcess() { finish(); }

bool ChildProcess::start(const std::vector<std::string> &args) {
  if (started() || args.empty()) {
    setLastSystemError(EINVAL);
    return false;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const auto fail = [&](int code) {
    for (int *p : {in, out, err})
      for (int k = 0; k < 2; ++k)
        closeFd(p[k]);
    setLastSystemError(code);
    return false;
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return fail(errno);

  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own: a terminal's Ctrl-C reaches the caller, which stops
  // in its own time, and not the helper in the middle of a call. The helper
  // still ends with its caller, when its input closes.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(rc);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  ::fcntl(errors_, F_SETFL, ::fcntl(errors_, F_GETFL) | O_NONBLOCK);
  pid_ = pid;
  status_ = -1;
  errorTail_.clear();
  return true;
}

bool ChildProcess::write(const std::string &data) {
  if (input_ < 0) return false;
  // A child that closed its input would raise SIGPIPE: blocked here, and one
  // that was raised is taken back before the mask is restored.
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const bool ok = posix::writeAll(input_, data.data(), data.size());
  if (!ok && errno == EPIPE) {
    const timespec now = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
    errno = EPIPE; // the last sigtimedwait's EAGAIN is not the reason
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void ChildProcess::drainErrors() {
  if (errors_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = posix::readSome(errors_, buffer, sizeof buffer);
    if (n == 0) closeFd(errors_);
    if (n <= 0) return;
    errorTail_.append(buffer, static_cast<std::size_t>(n));
    if (errorTail_.size() > kErrorTailSize) errorTail_.erase(0, errorTail_.size() - kErrorTailSize);
  }
}

ChildProcess::ReadResult ChildProcess::read(void *out, std::size_t size, int timeoutMs) {
  if (output_ < 0) return ReadResult::Ended;
  char *to = static_cast<char *>(out);
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (done < size) {
    // Short slices: a child that exited is noticed even when a process it
    // started (Wine's server) still holds the other end of the pipe.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ReadResult::TimedOut;
    pollfd fds[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
    const int ready = ::poll(fds, errors_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) return ReadResult::Failed;
    if (errors_ >= 0 && fds[1].revents) drainErrors();
    if (ready > 0 && fds[0].revents) {
      const ssize_t n = posix::readSome(output_, to + done, size - done);
      if (n < 0) return ReadResult::Failed;
      if (n == 0) {
        closeFd(output_);
        return ReadResult::Ended;
      }
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (reap(false)) {
      // Exited: what it wrote before is still taken, then the end.
      pollfd last = {output_, POLLIN, 0};
      if (::poll(&last, 1, 0) > 0) continue;
      drainErrors();
      return ReadResult::Ended;
    }
  }
  return ReadResult::Done;
}

bool ChildProcess::reap(bool wait) {
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    status_ = 255;
    return true;
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

void ChildProcess::finish(int timeoutMs) {
  if (pid_ <= 0) return;
  closeFd(input_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return;
    }
    drainErrors();
    ::usleep(5000);
  }
  drainErrors();
  closeAll();
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  if (status_ < 0) ::kill(pid_, SIGKILL);
  reap(true);
  drainErrors();
  closeAll();
}

void ChildProcess::closeAll() {
  closeFd(input_);
  closeFd(output_);
  closeFd(errors_);
  pid_ = -1;
}

std::string ChildProcess::errorOutput() {
  drainErrors();
  return errorTail_;
}

} // namespace platform
