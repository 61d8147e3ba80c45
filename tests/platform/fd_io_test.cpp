// Whole reads and writes on descriptors (platform/posix/fd_io.h) over real
// pipes, files and devices: short transfers, signals that interrupt a
// blocked call, the end of the data, a full device, and a device that takes
// nothing, each with the bytes that arrived and the error reported.
#include "platform/file.h"
#include "platform/posix/fd_io.h"
#include "support/test_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
namespace io = platform::posix;

// The descriptor whose writes take no byte, as a device could answer; every
// other write goes to the system. After kZeroWritesAllowed such answers the
// write fails, so that code that retries them ends.
std::atomic<int> takesNothingFd{-1};
// Counts the answers of 0 bytes from write and pwrite together. It keeps growing until a test sets
// it back, so it has to be reset before each use.
std::atomic<int> zeroWrites{0};
constexpr int kZeroWritesAllowed = 1000;

// With C linkage and the library's own signature, this definition takes the place of the C
// library's write for calls the linker binds to it. That is how code under test meets the device
// without knowing of it.
extern "C" ssize_t write(int fd, const void *data, size_t n) {
  if (fd >= 0 && fd == takesNothingFd.load()) {
    // The count rises before the comparison: calls 1 to 1000 answer 0 and call 1001 fails with
    // EIO, a code the test can tell from the ENOSPC it expects.
    if (++zeroWrites > kZeroWritesAllowed) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  // Calling write by name here would enter this function again without end. syscall reports
  // failure the same way, with -1 and errno.
  return ::syscall(SYS_write, fd, data, n);
}

// Shares the descriptor and the counter with write above, so a transfer is caught and counted
// whichever of the two calls it uses.
extern "C" ssize_t pwrite(int fd, const void *data, size_t n, off_t offset) {
  if (fd >= 0 && fd == takesNothingFd.load()) {
    if (++zeroWrites > kZeroWritesAllowed) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  return ::syscall(SYS_pwrite64, fd, data, n, offset);
}

namespace {

// Letters whose order drifts by one every 251 bytes: index 250 gives 'i', index 251 gives 'q'
// where 7 * i alone would give 'p'. The text therefore repeats only after 6526 bytes instead of
// 26, and a lost, doubled or swapped piece is likely to show in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Owns both ends, with -1 for an end that is closed or was never opened. Code that closes an end
// itself must set its field to -1, or the destructor closes that number again.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  // A reader sees the end of the data only once the write end is closed. Resetting the field makes
  // a second call, such as the destructor's, do nothing.
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    closeWrite();
  }
};

// SIGUSR1 with a handler installed without SA_RESTART: a blocked read or
// write that it interrupts returns EINTR (or what it moved so far).
std::atomic<int> interruptions{0};
void countInterruption(int) { ++interruptions; }

// Must exist before a thread starts sending SIGUSR1 and outlive the last signal, since the default
// action of SIGUSR1 ends the process. The cases declare it first and join the sender before they
// return.
class InterruptingSignal {
public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    sigaction(SIGUSR1, &action, &old_);
    interruptions = 0;
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
  struct sigaction old_ {};
};

// Sends SIGUSR1 to THREAD every millisecond for MS milliseconds.
void interrupt(pthread_t thread, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // Aimed at one thread: a signal sent to the whole process could be handled by another thread
    // and leave the blocked call alone. THREAD must still be running, so it joins the sender
    // before it ends.
    pthread_kill(thread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reads FD to its end in pieces of PIECE bytes, PAUSE between them.
std::string drainSlowly(int fd, std::size_t piece, std::chrono::microseconds pause) {
  std::string got;
  std::string buffer(piece, '\0');
  for (;;) {
    const ssize_t n = io::readSome(fd, &buffer[0], piece);
    // A failed read ends the loop like the end of the data, so it shows up as missing bytes in the
    // comparison.
    if (n <= 0) return got;
    got.append(buffer, 0, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
}

// What a transfer gave: its result, the error it left, the bytes that arrived.
struct Outcome {
  long long result = 0;
  int error = 0;
  std::string bytes;
};

struct Case {
  const char *name;
  std::function<Outcome()> run;
  long long result;    // the count, 1 for true, 0 for false, -1
  int error;           // errno after a failure, 0 after a success
  std::string arrived; // the bytes the reader got
};

// Outcome of a write: true/false as 1/0, errno only after a failure.
Outcome written(bool ok, std::string bytes = "") {
  Outcome o;
  o.result = ok ? 1 : 0;
  // errno is read only here, so a case that closes, joins or restores something after its transfer
  // saves the code first and puts it back before calling.
  o.error = ok ? 0 : errno;
  o.bytes = std::move(bytes);
  return o;
}

// Cuts the buffer to the N bytes reported, so the untouched zeros behind them are not compared:
// 100 read into 300 leaves 100. With 0 or -1 nothing is left.
Outcome readInto(long long n, std::string buffer) {
  Outcome o;
  o.result = n;
  o.error = n < 0 ? errno : 0;
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  o.bytes = std::move(buffer);
  return o;
}

const std::string kBig = pattern(1u << 20); // sixteen times what a pipe holds
const std::string kSmall = pattern(300);

// Builds the list anew on each call. Tests refer to a case by its index, and its name becomes part
// of the test's name, so names must be unique and made of letters and digits.
std::vector<Case> cases() {
  return {
      {"WriteAllToAFullPipeWithASlowReader",
       [] {
         Pipe p;
         std::string got;
         std::thread reader([&] { got = drainSlowly(p.read, 16384, std::chrono::microseconds(200)); });
         const bool ok = io::writeAll(p.write, kBig.data(), kBig.size());
         const int code = errno;
         // Has to come before the join: the reader returns only at the end of the data, and would
         // wait for ever on an open pipe.
         p.closeWrite();
         reader.join();
         errno = code;
         return written(ok, got);
       },
       1, 0, kBig},
      {"ReadAllOfAPipeFedInPieces",
       [] {
         Pipe p;
         std::thread writer([&] {
           // 300 bytes in sevens make 43 writes, the last of 6 bytes. The write end stays open
           // until the read is over, so readAll has to stop at its count, not at the end of the
           // pipe.
           for (std::size_t at = 0; at < kSmall.size(); at += 7) {
             io::writeAll(p.write, kSmall.data() + at, std::min<std::size_t>(7, kSmall.size() - at));
             std::this_thread::sleep_for(std::chrono::microseconds(100));
           }
         });
         std::string buffer(kSmall.size(), '\0');
         const long long n = io::readAll(p.read, &buffer[0], buffer.size());
         writer.join();
         return readInto(n, buffer);
       },
       static_cast<long long>(kSmall.size()), 0, kSmall},
      {"ReadAllEndsWhereThePipeEnds",
       [] {
         Pipe p;
         io::writeAll(p.write, kSmall.data(), 100);
         p.closeWrite();
         std::string buffer(kSmall.size(), '\0');
         // Asks for 300 where 100 came before the end: a short count, not a failure.
         const long long n = io::readAll(p.read, &buffer[0], buffer.size());
         return readInto(n, buffer);
       },
       100, 0, kSmall.substr(0, 100)},
      {"PreadAllEndsWhereTheFileEnds",
       [] {
         writeFile("data", kSmall);
         platform::File file = platform::File::openForReading("data");
         std::string buffer(200, '\0');
         // From offset 250 a file of 300 bytes has 50 left of the 200 asked for.
         const long long n = io::preadAll(static_cast<int>(file.native()), &buffer[0], buffer.size(), 250);
         return readInto(n, buffer);
       },
       50, 0, kSmall.substr(250)},
      {"PwriteAllWritesAtItsOffsetOnly",
       [] {
         writeFile("data", kSmall);
         platform::File file = platform::File::openForUpdate("data");
         const bool ok = io::pwriteAll(static_cast<int>(file.native()), "XYZ", 3, 10);
         file.close();
         return written(ok, readFile("data"));
       },
       1, 0, kSmall.substr(0, 10) + "XYZ" + kSmall.substr(13)},
      {"ReadAllInterruptedWhileItWaits",
       [] {
         InterruptingSignal signal;
         Pipe p;
         // Taken outside the lambda, where pthread_self() would name the writer instead of the
         // thread that reads.
         const pthread_t self = pthread_self();
         std::thread writer([&] {
           // The first signals meet a read that has nothing yet, the second round one that already
           // holds 150 bytes, which must be kept when the wait goes on.
           interrupt(self, 20);
           io::writeAll(p.write, kSmall.data(), 150);
           interrupt(self, 20);
           io::writeAll(p.write, kSmall.data() + 150, kSmall.size() - 150);
         });
         std::string buffer(kSmall.size(), '\0');
         const long long n = io::readAll(p.read, &buffer[0], buffer.size());
         writer.join();
         // Without this check the case would also pass if no signal had ever arrived.
         EXPECT_GT(interruptions.load(), 0);
         return readInto(n, buffer);
       },
       static_cast<long long>(kSmall.size()), 0, kSmall},
      {"WriteAllInterruptedWhileThePipeIsFull",
       [] {
         InterruptingSignal signal;
         Pipe p;
         const pthread_t self = pthread_self();
         std::string got;
         std::thread reader([&] {
           // Nothing is read for 30 ms, so the pipe fills and the write blocks while the signals
           // come. Only then is it drained.
           interrupt(self, 30);
           got = drainSlowly(p.read, 65536, std::chrono::microseconds(0));
         });
         const bool ok = io::writeAll(p.write, kBig.data(), kBig.size());
         const int code = errno;
         p.closeWrite();
         reader.join();
         EXPECT_GT(interruptions.load(), 0);
         errno = code;
         return written(ok, got);
       },
       1, 0, kBig},
      {"WriteAllToAFullDevice",
       [] {
         platform::File full = platform::File::openForWriting("/dev/full");
         return written(io::writeAll(static_cast<int>(full.native()), kSmall.data(), kSmall.size()));
       },
       0, ENOSPC, ""},
      {"PwriteAllToAFullDevice",
       [] {
         platform::File full = platform::File::openForWriting("/dev/full");
         return written(io::pwriteAll(static_cast<int>(full.native()), kSmall.data(), kSmall.size(), 0));
       },
       0, ENOSPC, ""},
      {"FileWriteToAFullDevice",
       [] {
         platform::File full = platform::File::openForWriting("/dev/full");
         return written(full.write(kSmall.data(), kSmall.size()));
       },
       0, ENOSPC, ""},
      {"WriteAllToAPipeWithNoReader",
       [] {
         Pipe p;
         ::close(p.read);
         // Keeps the destructor from closing a number that may by then belong to another
         // descriptor.
         p.read = -1;
         // By default SIGPIPE would end the test program before write could return EPIPE.
         const auto old = std::signal(SIGPIPE, SIG_IGN);
         const bool ok = io::writeAll(p.write, kSmall.data(), kSmall.size());
         const int code = errno;
         std::signal(SIGPIPE, old);
         errno = code;
         return written(ok);
       },
       0, EPIPE, ""},
  };
}

class FdIoTest : public TempFolderTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FdIoTest, MovesTheBytesOrTellsWhy) {
  // A copy, because the vector it comes from is gone at the end of this statement.
  const Case c = cases()[GetParam()];
  const Outcome o = c.run();
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.error, c.error) << std::strerror(o.error);
  // Sizes are compared apart, and the bytes only as true or false, so a failure doesn't print a
  // megabyte of text.
  EXPECT_EQ(o.bytes.size(), c.arrived.size());
  EXPECT_TRUE(o.bytes == c.arrived);
}

INSTANTIATE_TEST_SUITE_P(Transfers, FdIoTest, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &info) { return cases()[info.param].name; });

// A device that answers a write with 0 bytes taken: the write ends at the
// first such answer with ENOSPC, never trying again for ever.
struct TakesNothing {
  const char *name;
  std::function<bool(int fd)> write;
};

// GoogleTest finds this through the type's namespace and prints the name in place of the object's
// raw bytes.
void PrintTo(const TakesNothing &t, std::ostream *os) { *os << t.name; }

class FdIoTakesNothingTest : public ::testing::TestWithParam<TakesNothing> {};

TEST_P(FdIoTakesNothingTest, EndsAtOnceAsAFullDevice) {
  Pipe p;
  zeroWrites = 0;
  takesNothingFd = p.write;
  const bool ok = GetParam().write(p.write);
  const int code = errno;
  // Reset before anything else can fail or close: the number may be given to a later file, whose
  // writes would then be swallowed.
  takesNothingFd = -1;
  EXPECT_FALSE(ok);
  EXPECT_EQ(code, ENOSPC) << std::strerror(code);
  // A transfer that tried again would raise this count, and one that never gave up would end with
  // EIO after 1001 calls.
  EXPECT_EQ(zeroWrites.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FdIoTakesNothingTest,
    ::testing::Values(TakesNothing{"WriteAll", [](int fd) { return io::writeAll(fd, "abc", 3); }},
                      TakesNothing{"WriteSome", [](int fd) { return io::writeSome(fd, "abc", 3) > 0; }},
                      TakesNothing{"PwriteAll", [](int fd) { return io::pwriteAll(fd, "abc", 3, 0); }},
                      TakesNothing{"FileWrite",
                                   [](int fd) {
                                     platform::File borrowed(fd);
                                     const bool ok = borrowed.write("abc", 3);
                                     // The pipe still owns the descriptor and closes it, so the
                                     // File has to give it up before it is destroyed.
                                     borrowed.release();
                                     return ok;
                                   }},
                      TakesNothing{"FileWriteAt",
                                   [](int fd) {
                                     platform::File borrowed(fd);
                                     const bool ok = borrowed.writeAt("abc", 3, 0);
                                     borrowed.release();
                                     return ok;
                                   }}),
    [](const ::testing::TestParamInfo<TakesNothing> &info) { return info.param.name; });

} // namespace
