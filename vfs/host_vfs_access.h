#pragma once
// VfsAccess through pelora-vfs-host: the game's own Windows library
// (HarrowVFS.dll), bound by the helper that Wine runs in the game folder, and
// called over the helper's standard streams (vfs/host/vfs_host_protocol.h).
// Linux uses it when the game folder holds the Windows library and no native
// one is found.
#include "platform/child_process.h"
#include "vfs/host/vfs_host_protocol.h"
#include "vfs/vfs_access.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HostVfsAccess : public VfsAccess {
public:
  // How long an answer may take: the greeting (Wine may first have to make
  // its prefix) and each call (the library adds a large file).
  static constexpr int kHelloTimeoutMs = 180 * 1000;
  static constexpr int kCallTimeoutMs = 600 * 1000;

  // Starts the helper with ARGS (ARGS[0] an absolute path; Wine and the
  // helper's path on Linux) in the working folder and sends its greeting
  // without waiting for the answer, so that Wine starts while the launcher
  // goes on. A helper that could not be started at all is the access's
  // failure at once.
  static std::unique_ptr<HostVfsAccess> start(const std::vector<std::string> &args,
                                              int helloTimeoutMs = kHelloTimeoutMs);

  // Waits for the greeting's answer (once; every call does it first): none
  // when the helper bound the library. Otherwise the binding failure, which
  // is then the access's failure: the binding's own message when the helper
  // could not bind it, or what went wrong when the helper did not answer.
  MaybeFailure awaitGreeting();

  ~HostVfsAccess() override;

  bool open(const std::string &indexFile, const std::string &mode) override;
  bool isOpen() const override { return open_; }
  bool addFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name, int level) override;
  int removeFile(const std::string &name) override;
  // Each addition's request is sent at once and its answer read later, so
  // the launcher unpacks the next items while the library adds.
  void startAddFile(const std::string &vfsArchive, const std::string &diskPath, const std::string &name,
                    int level) override;
  bool nextAddAnswer() override;
  std::size_t maxAddsInFlight() const override { return kAddsInFlight; }
  static constexpr std::size_t kAddsInFlight = 32;
  MaybeFailure failure() const override { return failure_; }

  // The helper's process (tests end it to see the run's answer).
  platform::ChildProcess &process() { return child_; }

private:
  HostVfsAccess() = default;
  enum class Fault { None, Ended, TimedOut, Garbage, Write };
  // Sends REQUEST and reads its answer's body; on a fault none, with why.
  std::optional<std::string> exchange(const vfs_host::FrameWriter &request, int timeoutMs, Fault *why);
  bool send(const vfs_host::FrameWriter &request, Fault *why);
  std::optional<std::string> receive(int timeoutMs, Fault *why);
  // Reads the greeting's answer: the binding failure, or none when bound.
  MaybeFailure readGreeting();
  // True when the greeting was answered well and nothing broke since.
  bool usable();
  // A failed exchange: the access breaks unless only this request was too long.
  void failedExchange(Fault fault);
  // The answer BODY of kind EXPECTED, or none (refused; or garbage, which
  // breaks the access).
  std::optional<vfs_host::FrameReader> answerOf(const std::string &body, vfs_host::Code expected);
  bool readAddAnswer();
  // Reads the answers of the additions sent and not yet read.
  void readStartedAnswers();
  // The answer of kind EXPECTED to REQUEST, or none (refused, or the access
  // broke: a helper that ended or answered garbage; every later call then
  // fails).
  std::optional<vfs_host::FrameReader> call(const vfs_host::FrameWriter &request, vfs_host::Code expected);
  // The helper is gone or not to be trusted: the failure every later call
  // answers with, WHAT saying why.
  void brokenHelper(const std::string &what);

  platform::ChildProcess child_;
  // The additions started and not yet taken, oldest first: sent and its
  // answer not read yet, or its answer.
  struct StartedAdd {
    bool unread = false;
    bool added = false;
  };
  std::deque<StartedAdd> started_;
  std::size_t unread_ = 0;
  bool open_ = false;
  int helloTimeoutMs_ = kHelloTimeoutMs;
  bool greeted_ = false;
  MaybeFailure failure_;
};

// The helper's file name, and where it is looked for: the program's own
// folder, then the private library folder (platform::moduleFolders()).
extern const char *const kVfsHostProgramName;
std::optional<std::string> findVfsHostProgram(const std::vector<std::string> &folders);

// The Windows library's file name, and whether the game folder FOLDER holds
// it (in any letter case, as Wine finds it).
extern const char *const kVfsWindowsLibraryName;
bool folderHoldsWindowsVfsLibrary(const std::string &folder);
