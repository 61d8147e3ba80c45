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
  // helper's path on Linux) in the working folder and greets it. Raises
  // VFS_Controler::VFS_Exception with the binding's own message when the
  // helper could not bind the library, or with what went wrong when the
  // helper could not be started or did not answer.
  static std::unique_ptr<HostVfsAccess> start(const std::vector<std::string> &args,
                                              int helloTimeoutMs = kHelloTimeoutMs);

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

  // The helper's process (tests end it to see the run's answer).
  platform::ChildProcess &process() { return child_; }

private:
  HostVfsAccess() = default;
  enum class Failure { None, Ended, TimedOut, Garbage, Write };
  // Sends REQUEST and reads its answer's body; on a failure none, with why.
  std::optional<std::string> exchange(const vfs_host::FrameWriter &request, int timeoutMs, Failure *why);
  bool send(const vfs_host::FrameWriter &request, Failure *why);
  std::optional<std::string> receive(int timeoutMs, Failure *why);
  // A failed exchange: a fatal report unless only this request was too long.
  void failedExchange(Failure failure);
  // The answer BODY of kind EXPECTED, or none (refused, or garbage: fatal).
  std::optional<vfs_host::FrameReader> answerOf(const std::string &body, vfs_host::Code expected);
  bool readAddAnswer();
  // Reads the answers of the additions sent and not yet read.
  void readStartedAnswers();
  // The answer of kind EXPECTED to REQUEST, or none after a fatal report
  // (a helper that ended or answered garbage; every later call then fails).
  std::optional<vfs_host::FrameReader> call(const vfs_host::FrameWriter &request, vfs_host::Code expected);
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
  bool broken_ = false;
};

// The helper's file name, and where it is looked for: the program's own
// folder, then the private library folder (platform::moduleFolders()).
extern const char *const kVfsHostProgramName;
std::optional<std::string> findVfsHostProgram(const std::vector<std::string> &folders);

// The Windows library's file name, and whether the game folder FOLDER holds
// it (in any letter case, as Wine finds it).
extern const char *const kVfsWindowsLibraryName;
bool folderHoldsWindowsVfsLibrary(const std::string &folder);
