// runCommand on POSIX systems: fork and exec, with pipes for the three streams.
#include "support/test_support.h"

#include "platform/posix/fd_io.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// Runs argv[0] as a path, without a PATH search, so argv must not be empty. SIGPIPE stays ignored
// in this process afterwards: writing to a child that has closed its input then returns an error
// instead of ending the tests.
CommandResult runCommand(const std::vector<std::string> &argv, const std::string &stdinText) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) return {-1, "", "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child must not keep in[1]: with its own copy of the write end open, it would never see
    // the end of its input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      ::close(fd);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed standard input and drain both outputs together, so neither pipe fills up.
  size_t written = 0;
  // With nothing to send, the child sees end of input at once, and the -1 below makes poll skip
  // that entry.
  if (stdinText.empty()) ::close(in[1]);
  std::string outText, errText;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {stdinText.empty() ? -1 : in[1], POLLOUT, 0}};
  int open = 2;
  while (open > 0 || fds[2].fd >= 0) {
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // At the end of a stream poll may report POLLHUP without POLLIN; the read then returns 0 and
      // closes our end.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[65536];
        const ssize_t n = platform::posix::readSome(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? outText : errText).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = platform::posix::writeSome(fds[2].fd, stdinText.data() + written, stdinText.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == stdinText.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with 3 gives 3, and a child killed by SIGKILL (9) gives 137. 127 also stands for a
  // failed execv.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, outText, errText};
}

} // namespace testing_support
