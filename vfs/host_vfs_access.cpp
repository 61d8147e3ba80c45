/*
 * Carries the launcher's VFS calls over pipes to a helper process that loads the Windows library,
 * and hands the results back as plain return values. start() launches the child and posts the
 * greeting, whose answer is awaited at the first call. After that a call writes one frame and
 * reads one back, while startAddFile() sends additions ahead and started_ remembers whose answers
 * are still on the pipe; they have to be read before another call's answer. failure_ is shared by
 * them: once it is set, no further request is sent.
 */
#include "vfs/host_vfs_access.h"

#include "app/report.h"
#include "platform/file.h"
#include "platform/system_error.h"
#include "platform/win_path.h"
#include "vfs/vfs_controler.h"

#include <filesystem>

using vfs_host::Code;
using vfs_host::FrameReader;
using vfs_host::FrameWriter;

const char *const kVfsHostProgramName = "pelora-vfs-host.exe";
const char *const kVfsWindowsLibraryName = "HarrowVFS.dll";

namespace {

bool sameNameIgnoringCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The last non-empty lines of what the helper wrote to its standard error.
std::string lastLines(const std::string &text, int count) {
  std::size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  std::size_t start = end + 1;
  // Each round steps back over one line end; start - 1 keeps the search from finding the same one
  // again. "a\nb\nc\n" with a count of 2 stops at the line end after a, and once that is stripped
  // "b\nc" is left.
  for (int k = 0; k < count && start > 0; ++k) {
    const std::size_t nl = text.rfind('\n', start - 1);
    start = nl == std::string::npos ? 0 : nl;
    if (start == 0) break;
  }
  std::string out = text.substr(start, end + 1 - start);
  while (!out.empty() && (out[0] == '\n' || out[0] == '\r'))
    out.erase(0, 1);
  // The helper's words reach a box and the log: no control characters but
  // the line ends (a terminal's colour codes, a NUL).
  for (char &c : out)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) c = '?';
  return out;
}

std::string exitText(int status) {
  if (status < 0) return "it ended";
  // By the shell's convention 128 is added to the signal: 139 gives signal 11.
  if (status > 128) return "it was ended by signal " + std::to_string(status - 128);
  return "it ended with exit status " + std::to_string(status);
}

} // namespace

std::optional<std::string> findVfsHostProgram(const std::vector<std::string> &folders) {
  for (const std::string &folder : folders) {
    const std::string path = folder + "/" + kVfsHostProgramName;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

bool folderHoldsWindowsVfsLibrary(const std::string &folder) {
  std::error_code ec;
  // The folder is walked because the name may be spelled in another case on disk. A missing or
  // unreadable folder sets ec and ends the loop, which gives false.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (sameNameIgnoringCase(it->path().filename().string(), kVfsWindowsLibraryName) && it->is_regular_file(ec))
      return true;
  }
  return false;
}

namespace {

// The head of every binding failure through the helper: the text a failed
// native binding starts with, and which helper failed.
std::string bindingHead() {
  return std::string("Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll\n") + kVfsWindowsLibraryName +
         " is a Windows library, loaded through Wine by " + kVfsHostProgramName;
}

// The text goes in as an argument, not as the format, so a percent sign in the helper's output is
// printed as it is.
Failure vfsFailure(const std::string &text) { return failureOf(FailureReason::Vfs, "%s", text.c_str()); }

} // namespace

// Gives back an object even when the helper cannot be started: the reason is kept in failure_,
// where usable() and awaitGreeting() find it. The caller need not test for null.
std::unique_ptr<HostVfsAccess> HostVfsAccess::start(const std::vector<std::string> &args, int helloTimeoutMs) {
  std::unique_ptr<HostVfsAccess> access(new HostVfsAccess());
  access->helloTimeoutMs_ = helloTimeoutMs;
  if (args.empty()) {
    access->failure_ = vfsFailure("Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll");
    return access;
  }
  if (!access->child_.start(args)) {
    access->failure_ = vfsFailure(bindingHead() + ", and " + args[0] + " could not be started: " +
                                  platform::systemErrorText(platform::lastSystemError()) + ".");
    return access;
  }
  // The greeting waits in the pipe; its answer is read at the first call. A
  // helper that already ended is found there too, with what it said.
  Fault fault = Fault::None;
  access->send(FrameWriter(Code::Hello).u32(vfs_host::kProtocolVersion), &fault);
  return access;
}

MaybeFailure HostVfsAccess::awaitGreeting() {
  // The flag is set before the wait, so the greeting is read once. A failure from start() is kept,
  // and no answer is awaited from a child that did not run.
  if (!greeted_) {
    greeted_ = true;
    if (!failure_) failure_ = readGreeting();
  }
  return failure_;
}

MaybeFailure HostVfsAccess::readGreeting() {
  const std::string what = bindingHead();
  Fault fault = Fault::Ended;
  const std::optional<std::string> body = receive(helloTimeoutMs_, &fault);
  if (!body) {
    std::string why;
    if (fault == Fault::TimedOut) {
      why = "did not answer within " + std::to_string(helloTimeoutMs_ / 1000) + " s";
      child_.kill();
    } else if (fault == Fault::Garbage) {
      why = "answered with something that is not its protocol";
      child_.kill();
    } else {
      child_.finish();
      why = "ended before it answered (" + exitText(child_.exitStatus()) + ")";
    }
    const std::string output = lastLines(child_.errorOutput(), 4);
    return vfsFailure(
        what + ", which " + why + "." + (output.empty() ? "" : "\nWine said: " + output) +
        "\nWine needs its 32-bit part to run it (the package wine32). On Debian: sudo dpkg --add-architecture i386 "
        "&& sudo apt update && sudo apt install wine32");
  }
  FrameReader in(*body);
  const auto code = in.code();
  const auto version = in.u32();
  const auto bound = in.u8();
  const auto message = in.text();
  // The fields are read without looking at each: done() is true when every read worked, so the
  // values may be dereferenced after it and not before.
  if (!in.done() || *code != Code::HelloAnswer) {
    child_.kill();
    return vfsFailure(what + ", which answered with something that is not its protocol.");
  }
  // The version is tested before bound, because a helper of another version also answers bound 0
  // and would otherwise show its own message instead of this one.
  if (*version != vfs_host::kProtocolVersion) {
    child_.finish();
    return vfsFailure(what + ", which speaks protocol version " + std::to_string(*version) +
                      " where the launcher speaks " + std::to_string(vfs_host::kProtocolVersion) +
                      ": install the launcher and its helper of the same release.");
  }
  if (*bound != 1) {
    child_.finish();
    // The binding's own message, as when the library is loaded natively.
    return vfsFailure(message->empty() ? what + ", which could not bind it." : *message);
  }
  return std::nullopt;
}

bool HostVfsAccess::usable() {
  awaitGreeting();
  return !failure_;
}

HostVfsAccess::~HostVfsAccess() { child_.finish(); }

std::optional<std::string> HostVfsAccess::exchange(const FrameWriter &request, int timeoutMs, Fault *why) {
  // The next frame on the pipe is taken for the answer to this request, so the answers to started
  // additions must be read out first; call() sees to that.
  if (!send(request, why)) return std::nullopt;
  return receive(timeoutMs, why);
}

bool HostVfsAccess::send(const FrameWriter &request, Fault *why) {
  const std::optional<std::string> frame = request.finish();
  if (!frame) {
    *why = Fault::Write;
    return false;
  }
  if (!child_.write(*frame)) {
    *why = Fault::Ended;
    return false;
  }
  return true;
}

std::optional<std::string> HostVfsAccess::receive(int timeoutMs, Fault *why) {
  unsigned char head[4];
  using Read = platform::ChildProcess::ReadResult;
  const auto failed = [&](Read r) {
    *why = r == Read::TimedOut ? Fault::TimedOut : Fault::Ended;
    return std::nullopt;
  };
  Read r = child_.read(head, 4, timeoutMs);
  if (r != Read::Done) return failed(r);
  const std::optional<std::uint32_t> n = vfs_host::frameLength(head);
  if (!n) {
    *why = Fault::Garbage;
    return std::nullopt;
  }
  std::string body(*n, '\0');
  // The time limit is given anew for the body, so a whole frame may take almost twice timeoutMs.
  r = child_.read(&body[0], *n, timeoutMs);
  if (r != Read::Done) return failed(r);
  return body;
}

void HostVfsAccess::brokenHelper(const std::string &what) {
  open_ = false;
  if (failure_) return;
  const std::string output = lastLines(child_.errorOutput(), 2);
  const std::string detail = output.empty() ? "" : "\n" + output;
  // Fatal for the run, which ends with it: nothing is recorded, and the next
  // start applies the same patches again.
  failure_ = failureOf(FailureReason::Vfs, "The game's VFS library %s, loaded by %s, %s.%s", kVfsWindowsLibraryName,
                       kVfsHostProgramName, what.c_str(), detail.c_str());
}

// Turns a fault of the pipe into the state of the access. Except after Write, failure_ is set when
// this returns, so no further request is sent and later calls fail at once.
void HostVfsAccess::failedExchange(Fault fault) {
  switch (fault) {
  case Fault::Write:
    // A name over the protocol's limit: this call fails, the helper is well.
    return;
  case Fault::TimedOut:
    child_.kill();
    brokenHelper("did not answer within " + std::to_string(kCallTimeoutMs / 1000) + " s");
    break;
  case Fault::Garbage:
    child_.kill();
    brokenHelper("answered with something that is not its protocol");
    break;
  default:
    child_.finish(1000);
    brokenHelper("stopped (" + exitText(child_.exitStatus()) + ")");
    break;
  }
}

// Gives a reader that stands just after the code; the caller reads the fields and tests done(). A
// well-formed refusal gives none but leaves failure_ unset, so later calls go on. A Refused frame
// that does not parse falls through to the end and stops the helper.
std::optional<FrameReader> HostVfsAccess::answerOf(const std::string &body, Code expected) {
  FrameReader in(body);
  const std::optional<Code> code = in.code();
  if (code && *code == Code::Refused) {
    const std::optional<std::string> reason = in.text();
    if (reason && in.done()) {
      // The helper turned down this request (a name outside the game folder):
      // the call fails; the caller reports it.
      logError("%s refused a request: %s\r\n", kVfsHostProgramName, reason->c_str());
      return std::nullopt;
    }
  } else if (code && *code == expected) {
    return in;
  }
  child_.kill();
  brokenHelper("answered with something that is not its protocol");
  return std::nullopt;
}

std::optional<FrameReader> HostVfsAccess::call(const FrameWriter &request, Code expected) {
  // The answers of started additions come first on the pipe.
  if (!usable()) return std::nullopt;
  readStartedAnswers();
  // Reading those answers may itself have found the helper broken, so the failure is tested once
  // more before anything is sent.
  if (failure_) return std::nullopt;
  Fault fault = Fault::None;
  const std::optional<std::string> body = exchange(request, kCallTimeoutMs, &fault);
  if (!body) {
    failedExchange(fault);
    return std::nullopt;
  }
  return answerOf(*body, expected);
}

bool HostVfsAccess::open(const std::string &indexFile, const std::string &mode) {
  std::optional<FrameReader> in = call(FrameWriter(Code::Open).text(indexFile).text(mode), Code::OpenAnswer);
  if (!in) return false;
  const std::optional<std::uint8_t> opened = in->u8();
  // done() comes first because opened holds no value after a failed read. An answer of 2 ends the
  // helper, where 0 is just a library that said no.
  if (!in->done() || *opened > 1) {
    child_.kill();
    brokenHelper("answered with something that is not its protocol");
    return false;
  }
  if (*opened) open_ = true;
  return *opened == 1;
}

namespace {

FrameWriter addRequest(const std::string &vfsArchive, const std::string &diskPath, const std::string &name, int level) {
  return FrameWriter(Code::AddFile).text(vfsArchive).text(diskPath).text(name).i32(level);
}

// The readability test on this side, where it is cheap: a file that cannot
// be read is never handed to the library.
bool readable(const std::string &diskPath) {
  return platform::File::openForReading(platform::nativePath(diskPath)).valid();
}

} // namespace

bool HostVfsAccess::addFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
                            int level) {
  if (!readable(diskPath)) return false;
  std::optional<FrameReader> in = call(addRequest(vfsArchive, diskPath, name, level), Code::AddFileAnswer);
  if (!in) return false;
  const std::optional<std::uint8_t> added = in->u8();
  if (!in->done() || *added > 1) {
    child_.kill();
    brokenHelper("answered with something that is not its protocol");
    return false;
  }
  return *added == 1;
}

// Sends an addition without waiting for its answer. Every path puts one entry in started_, so one
// nextAddAnswer() for each start gives the results in the order of the starts.
void HostVfsAccess::startAddFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
                                 int level) {
  // One that fails before it is sent is answered in its turn.
  if (!usable() || !readable(diskPath)) {
    started_.push_back({false, false});
    return;
  }
  // At most kAddsInFlight requests wait in the pipes.
  for (auto it = started_.begin(); unread_ >= kAddsInFlight && it != started_.end(); ++it) {
    // Answers arrive in the order of the requests, so the oldest unread entry owns the next frame.
    // Its result is kept in the entry until nextAddAnswer() asks for it.
    if (!it->unread) continue;
    it->added = readAddAnswer();
    it->unread = false;
    --unread_;
  }
  Fault fault = Fault::None;
  if (failure_ || !send(addRequest(vfsArchive, diskPath, name, level), &fault)) {
    // With an earlier failure nothing was sent and fault is still None, which failedExchange()
    // would take for a helper that stopped.
    if (!failure_) failedExchange(fault);
    started_.push_back({false, false});
    return;
  }
  started_.push_back({true, false});
  ++unread_;
}

// False stands for a failed addition as well as for an empty queue. An entry whose answer was read
// earlier, to make room or before another call, gives its stored result without touching the pipe.
bool HostVfsAccess::nextAddAnswer() {
  if (started_.empty()) return false;
  StartedAdd next = started_.front();
  started_.pop_front();
  if (next.unread) {
    --unread_;
    next.added = readAddAnswer();
  }
  return next.added;
}

bool HostVfsAccess::readAddAnswer() {
  // Once the helper is broken the remaining entries come out false at once, without a full timeout
  // for each.
  if (failure_) return false;
  Fault fault = Fault::None;
  const std::optional<std::string> body = receive(kCallTimeoutMs, &fault);
  if (!body) {
    failedExchange(fault);
    return false;
  }
  std::optional<FrameReader> in = answerOf(*body, Code::AddFileAnswer);
  if (!in) return false;
  const std::optional<std::uint8_t> added = in->u8();
  if (!in->done() || *added > 1) {
    child_.kill();
    brokenHelper("answered with something that is not its protocol");
    return false;
  }
  return *added == 1;
}

void HostVfsAccess::readStartedAnswers() {
  // The entries stay in the queue with their results. If three additions are started and then
  // open() is called, the answers still unread are taken here before the Open frame goes out.
  for (StartedAdd &add : started_) {
    if (!add.unread) continue;
    add.added = readAddAnswer();
    add.unread = false;
    --unread_;
  }
}

int HostVfsAccess::removeFile(const std::string &name) {
  std::optional<FrameReader> in = call(FrameWriter(Code::RemoveFile).text(name), Code::RemoveFileAnswer);
  // 0 stands for a failed exchange as well as for the library's own 0, so the result alone does
  // not tell them apart.
  if (!in) return 0;
  const std::optional<std::int32_t> result = in->i32();
  if (!in->done()) {
    child_.kill();
    brokenHelper("answered with something that is not its protocol");
    return 0;
  }
  return *result;
}
