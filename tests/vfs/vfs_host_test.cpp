// The controller's side of pelora-vfs-host without Wine: the protocol's
// checks, the Linux build of the helper over the stand-in library against the
// controller itself, helpers that fail at the greeting or mid-run (small
// scripts that answer what a broken helper would), and the boxes of a game
// folder that holds only the Windows library on a machine without Wine.
#include "support/test_support.h"
#include "vfs/host/vfs_host_protocol.h"
#include "vfs/host_vfs_access.h"
#include "vfs/standin/standin_store.h"
#include "vfs/vfs_controler.h"
#include "vfs/vfs_start.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

TEST(VfsHostProtocol, OnlyRelativeNamesInsideTheGameFolderAreFiles) {
  const struct {
    const char *name;
    bool file;
  } cases[] = {
      {"data.idx", true},
      {"patcher\\3DDATA\\STB\\LIST.STB", true},
      {"patcher/a.txt", true},
      {"./data.idx", true},
      {"a..b.txt", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\Windows\\win.ini", false},
      {"C:\\data.idx", false},
      {"C:data.idx", false},
      {"Z:/tmp/x", false},
      {"..\\data.idx", false},
      {"patcher\\..\\..\\x", false},
      {"patcher/../../x", false},
      {"patcher\\.. \\x", false},
      {"patcher\\...\\x", false},
      {"file.txt:stream", false},
      {"a\nb", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vfs_host::isGameFolderPath(c.name), c.file) << c.name;
  EXPECT_FALSE(vfs_host::isGameFolderPath(std::string(vfs_host::kMaxTextSize + 1, 'a')));
}

TEST(VfsHostProtocol, FramesOverTheirLimitsOrCutShortDoNotParse) {
  const unsigned char zero[4] = {0, 0, 0, 0}, max[4] = {0, 0, 1, 0}, over[4] = {1, 0, 1, 0},
                      huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(vfs_host::frameLength(zero));
  EXPECT_EQ(vfs_host::frameLength(max), vfs_host::kMaxFrameSize);
  EXPECT_FALSE(vfs_host::frameLength(over));
  EXPECT_FALSE(vfs_host::frameLength(huge));
  // A text that claims more than is there, or more than the limit.
  for (const std::string &body : {std::string("\x82\x05\x00\x00\x00"
                                              "abc",
                                              8),
                                  std::string("\x82\xFF\xFF\x00\x00", 5), std::string("\x82\x01\x00", 3)}) {
    vfs_host::FrameReader in(body);
    in.code();
    EXPECT_FALSE(in.text());
    EXPECT_FALSE(in.done());
  }
  // A frame with bytes left over does not parse whole.
  vfs_host::FrameReader extra(std::string("\x83\x01\x00", 3));
  extra.code();
  EXPECT_EQ(extra.u8(), 1);
  EXPECT_FALSE(extra.done());
  EXPECT_FALSE(vfs_host::FrameWriter(vfs_host::Code::Open).text(std::string(vfs_host::kMaxTextSize + 1, 'x')).finish());
}

class VfsHostTest : public testing_support::TempFolderTest {
protected:
  // A fake helper: a script that writes BYTES (printf escapes), then does REST.
  std::vector<std::string> fake(const std::string &name, const std::string &bytes, const std::string &rest) {
    writeFile(name, "printf '" + bytes + "'\n" + rest + "\n");
    return {"/bin/bash", folder() + "/" + name};
  }
};

constexpr const char *kGoodHello = "\\x0a\\x00\\x00\\x00\\x81\\x01\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00";

TEST_F(VfsHostTest, TheLinuxHelperAnswersAsTheControllerDoes) {
  // The same steps through the helper (game folder "host") and through the
  // controller (game folder "direct"), each with the stand-in beside its index.
  // The helper's library prints on its standard output, which the helper
  // keeps off the protocol.
  for (const char *game : {"host", "direct"}) {
    fs::create_directories(std::string(game) + "/patcher");
    fs::copy_file(std::string(game) == "host" ? VFS_TEST_PRINTING_DIR "/HarrowVFS.so" : PELORA_BIN_DIR "/HarrowVFS.so",
                  std::string(game) + "/HarrowVFS.so");
    ASSERT_TRUE(vfs_standin::Store::create(std::string(game) + "/data.idx", {"3DDATA.VFS"}, nullptr));
    writeFile(std::string(game) + "/patcher/a.txt", "first");
    writeFile(std::string(game) + "/patcher/b.txt", std::string(70000, 'b'));
  }
  const auto steps = [](VfsAccess &access) {
    std::vector<std::string> answers;
    answers.push_back(std::to_string(access.open("missing.idx", "r+")) + std::to_string(access.isOpen()));
    answers.push_back(std::to_string(access.open("data.idx", "r+")) + std::to_string(access.isOpen()));
    answers.push_back(std::to_string(access.addFile("3DDATA.VFS", "patcher\\a.txt", "3DDATA\\A.TXT", 255)));
    answers.push_back(std::to_string(access.addFile("3DDATA.VFS", "patcher\\b.txt", "3DDATA\\B.TXT", 255)));
    answers.push_back(std::to_string(access.addFile("3DDATA.VFS", "patcher\\none.txt", "3DDATA\\N.TXT", 255)));
    answers.push_back(std::to_string(access.addFile("OTHER.VFS", "patcher\\a.txt", "3DDATA\\O.TXT", 255)));
    answers.push_back(std::to_string(access.removeFile("3DDATA\\A.TXT")));
    answers.push_back(std::to_string(access.removeFile("3DDATA\\A.TXT")));
    return answers;
  };
  fs::current_path("host");
  std::unique_ptr<HostVfsAccess> host = HostVfsAccess::start({std::string(PELORA_BIN_DIR) + "/pelora-vfs-host"});
  // A terminal's Ctrl-C is the launcher's to handle: the helper is in a
  // process group of its own.
  EXPECT_NE(::getpgid(host->process().pid()), ::getpgrp());
  const std::vector<std::string> throughHost = steps(*host);
  // Names outside the game folder never reach the library.
  EXPECT_FALSE(host->addFile("3DDATA.VFS", "../direct/patcher/a.txt", "3DDATA\\X.TXT", 255));
  EXPECT_FALSE(host->addFile("/tmp/3DDATA.VFS", "patcher\\a.txt", "3DDATA\\X.TXT", 255));
  EXPECT_FALSE(host->open("/etc/data.idx", "r+"));
  host.reset();
  fs::current_path("../direct");
  VFS_Controler controller({"."});
  ControllerVfsAccess direct(controller);
  EXPECT_EQ(throughHost, steps(direct));
  fs::current_path("..");
  for (const char *game : {"host", "direct"}) {
    const auto store = vfs_standin::Store::open(std::string(game) + "/data.idx", false, nullptr);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->list().size(), 1u) << game;
    std::string content;
    EXPECT_TRUE(store->read("3DDATA\\B.TXT", content, nullptr)) << game;
    EXPECT_EQ(content, std::string(70000, 'b')) << game;
  }
  EXPECT_NE(readFile("host/patcher/error.log").find("refused a request: not a file of the game folder"),
            std::string::npos);
}

TEST_F(VfsHostTest, TheHelperEndsOnInputThatIsNotTheProtocol) {
  fs::copy_file(std::string(PELORA_BIN_DIR) + "/HarrowVFS.so", "HarrowVFS.so");
  const std::string hello = *vfs_host::FrameWriter(vfs_host::Code::Hello).u32(vfs_host::kProtocolVersion).finish();
  const std::string open = *vfs_host::FrameWriter(vfs_host::Code::Open).text("data.idx").text("r+").finish();
  const struct {
    const char *what;
    std::string input;
    int status;
  } cases[] = {
      {"no input", "", 0},
      {"a greeting", hello, 0},
      {"a request before the greeting", open, 2},
      {"two greetings", hello + hello, 2},
      {"a length of 0", hello + std::string(4, '\0'), 2},
      {"a length over the limit", hello + std::string("\xff\xff\xff\x00", 4), 2},
      {"a frame cut short", hello + open.substr(0, open.size() - 1), 2},
      {"fields that do not fill the frame", hello + std::string("\x06\x00\x00\x00\x02\x08\x00\x00\x00\x00", 10), 2},
  };
  for (const auto &c : cases) {
    const testing_support::CommandResult r =
        testing_support::runCommand({std::string(PELORA_BIN_DIR) + "/pelora-vfs-host"}, c.input);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
  }
}

TEST_F(VfsHostTest, AHelperThatFailsAtTheGreetingIsABindingError) {
  const struct {
    const char *name;
    std::string bytes, rest, message;
  } cases[] = {
      {"ends.sh", "", "echo 'it looks like wine32 is missing, you should install it.' >&2; exit 1",
       "ended before it answered (it ended with exit status 1).\nWine said: it looks like wine32 is missing"},
      // Its words without control characters but the line ends.
      {"colours.sh", "", "printf 'err:\\033[31mno\\033[0m\\r\\nnext\\n' >&2; exit 1",
       "Wine said: err:?[31mno?[0m?\nnext\n"},
      {"huge.sh", "\\xff\\xff\\xff\\x7f", "exec cat >/dev/null", "answered with something that is not its protocol"},
      {"wrong-code.sh", "\\x0a\\x00\\x00\\x00\\x83\\x01\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00", "exec cat >/dev/null",
       "answered with something that is not its protocol"},
      {"short.sh", "\\x0a\\x00\\x00\\x00\\x81\\x01", "exit 0", "ended before it answered"},
      {"version.sh", "\\x0a\\x00\\x00\\x00\\x81\\x07\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", "exec cat >/dev/null",
       "speaks protocol version 7 where the launcher speaks 1"},
      {"unbound.sh",
       "\\x37\\x00\\x00\\x00\\x81\\x01\\x00\\x00\\x00\\x00\\x2d\\x00\\x00\\x00Impossible de trouver la fonction "
       "\\047_vseek@12\\047",
       "exec cat >/dev/null", "Impossible de trouver la fonction '_vseek@12'"},
  };
  for (const auto &c : cases) {
    std::unique_ptr<HostVfsAccess> host = HostVfsAccess::start(fake(c.name, c.bytes, c.rest));
    ASSERT_FALSE(host->failure()) << c.name << ": the greeting is awaited at the first call";
    const MaybeFailure failure = host->awaitGreeting();
    ASSERT_TRUE(failure) << c.name;
    EXPECT_NE(failure->message.find(c.message), std::string::npos) << c.name << ": " << failure->message;
    EXPECT_EQ(failure->reason, FailureReason::Vfs);
    EXPECT_EQ(host->failure()->message, failure->message);
  }
  // One that never answers is given up after the time allowed.
  std::unique_ptr<HostVfsAccess> silent = HostVfsAccess::start(fake("silent.sh", "", "exec sleep 30"), 300);
  const MaybeFailure failure = silent->awaitGreeting();
  ASSERT_TRUE(failure) << "a silent helper was taken";
  EXPECT_NE(failure->message.find("did not answer within"), std::string::npos) << failure->message;
  // A program that cannot be started is a failure at once.
  EXPECT_NE(HostVfsAccess::start({folder() + "/none"})->failure()->message.find("could not be started"),
            std::string::npos);
}

// The greeting is sent at the start and its answer read at the first call,
// so the launcher goes on while Wine starts: the start returns before the
// helper has answered (this one answers only once the test lets it). A call
// before the answer (the opening of the index) waits for it; a failed
// greeting found there fails that call and every later one.
TEST_F(VfsHostTest, TheGreetingIsAwaitedAtTheFirstCall) {
  writeFile("patcher/a.txt", "a");
  std::unique_ptr<HostVfsAccess> host =
      HostVfsAccess::start(fake("waits.sh", "",
                                "while [ ! -e go ]; do sleep 0.02; done; printf '" + std::string(kGoodHello) +
                                    "\\x02\\x00\\x00\\x00\\x82\\x01'; exec cat >/dev/null"),
                           20 * 1000);
  EXPECT_FALSE(host->failure());
  writeFile("go", "");
  EXPECT_TRUE(host->open("data.idx", "r+"));
  EXPECT_FALSE(host->failure());

  std::unique_ptr<HostVfsAccess> unbound = HostVfsAccess::start(
      fake("unbound.sh",
           "\\x37\\x00\\x00\\x00\\x81\\x01\\x00\\x00\\x00\\x00\\x2d\\x00\\x00\\x00Impossible de trouver la "
           "fonction \\047_vseek@12\\047",
           "exec cat >/dev/null"));
  EXPECT_FALSE(unbound->open("data.idx", "r+"));
  ASSERT_TRUE(unbound->failure());
  EXPECT_EQ(unbound->failure()->message, "Impossible de trouver la fonction '_vseek@12'");
  EXPECT_FALSE(unbound->isOpen());
  EXPECT_FALSE(unbound->addFile("3DDATA.VFS", "patcher\\a.txt", "3DDATA\\A.TXT", 255));
  unbound->startAddFile("3DDATA.VFS", "patcher\\a.txt", "3DDATA\\A.TXT", 255);
  EXPECT_FALSE(unbound->nextAddAnswer());
  EXPECT_EQ(unbound->removeFile("3DDATA\\A.TXT"), 0);
  EXPECT_EQ(unbound->failure()->message, "Impossible de trouver la fonction '_vseek@12'") << "the first failure stays";
}

TEST_F(VfsHostTest, AHelperThatDiesOrAnswersGarbageMidRunBreaksTheAccess) {
  writeFile("patcher/a.txt", "a");
  const struct {
    const char *name;
    std::string answer, rest, message;
  } cases[] = {
      {"dies.sh", "", "head -c 14 >/dev/null; exit 5", "stopped (it ended with exit status 5)"},
      {"killed.sh", "", "head -c 14 >/dev/null; kill -9 $$", "stopped (it was ended by signal 9)"},
      {"wrong-answer.sh", "\\x05\\x00\\x00\\x00\\x84\\x00\\x00\\x00\\x00", "exec cat >/dev/null",
       "answered with something that is not its protocol"},
      {"bad-value.sh", "\\x02\\x00\\x00\\x00\\x83\\x07", "exec cat >/dev/null",
       "answered with something that is not its protocol"},
      {"cut.sh", "\\x09\\x00\\x00\\x00\\x83", "head -c 14 >/dev/null; exit 0", "stopped"},
  };
  for (const auto &c : cases) {
    std::unique_ptr<HostVfsAccess> host = HostVfsAccess::start(fake(c.name, kGoodHello + c.answer, c.rest));
    EXPECT_FALSE(host->addFile("3DDATA.VFS", "patcher\\a.txt", "3DDATA\\A.TXT", 255)) << c.name;
    ASSERT_TRUE(host->failure()) << c.name << ": the addition went on";
    EXPECT_NE(host->failure()->message.find("HarrowVFS.dll, loaded by pelora-vfs-host.exe, " + c.message),
              std::string::npos)
        << c.name << ": " << host->failure()->message;
    // Every later call fails without another conversation.
    EXPECT_FALSE(host->addFile("3DDATA.VFS", "patcher\\a.txt", "3DDATA\\A.TXT", 255)) << c.name;
    EXPECT_EQ(host->removeFile("3DDATA\\A.TXT"), 0) << c.name;
  }
}

// Additions started ahead of their answers: the answers come in the order
// started, one that fails before it is sent (an unreadable file) in its turn,
// and a call made meanwhile reads the answers before its own. A helper whose
// library ends its process at the fourth addition, with later ones sent,
// breaks the access at that answer; the later ones fail without another
// conversation, and the archive holds the three added before.
TEST_F(VfsHostTest, StartedAdditionsAreAnsweredInOrderAndAnEndedHelperIsFatalAtItsAnswer) {
  for (const char *game : {"good", "exiting"}) {
    SCOPED_TRACE(game);
    fs::create_directories(std::string(game) + "/patcher");
    fs::copy_file(std::string(game) == "good" ? PELORA_BIN_DIR "/HarrowVFS.so" : VFS_TEST_EXITING_DIR "/HarrowVFS.so",
                  std::string(game) + "/HarrowVFS.so");
    ASSERT_TRUE(vfs_standin::Store::create(std::string(game) + "/data.idx", {"3DDATA.VFS"}, nullptr));
    for (int i = 0; i < 8; ++i)
      writeFile(std::string(game) + "/patcher/f" + std::to_string(i), "item " + std::to_string(i));
    fs::current_path(game);
    std::unique_ptr<HostVfsAccess> host = HostVfsAccess::start({std::string(PELORA_BIN_DIR) + "/pelora-vfs-host"});
    ASSERT_TRUE(host->open("data.idx", "r+"));
    ASSERT_GE(host->maxAddsInFlight(), 8u);
    const auto start = [&](int i, bool readable) {
      host->startAddFile("3DDATA.VFS", readable ? "patcher\\f" + std::to_string(i) : "patcher\\none",
                         "F" + std::to_string(i), 255);
    };
    if (std::string(game) == "good") {
      for (int i = 0; i < 4; ++i)
        start(i, i != 1);
      EXPECT_EQ(host->removeFile("F0"), 1); // after the answer to its addition
      for (int i = 4; i < 8; ++i)
        start(i, true);
      std::string answers;
      for (int i = 0; i < 8; ++i)
        answers += host->nextAddAnswer() ? '1' : '0';
      EXPECT_EQ(answers, "10111111");
      host.reset();
      const auto store = vfs_standin::Store::open("data.idx", false, nullptr);
      ASSERT_TRUE(store);
      EXPECT_EQ(store->list().size(), 6u);
    } else {
      for (int i = 0; i < 8; ++i)
        start(i, true);
      std::string answers;
      for (int i = 0; i < 8; ++i)
        answers += host->nextAddAnswer() ? '1' : '0';
      EXPECT_EQ(answers, "11100000");
      ASSERT_TRUE(host->failure());
      EXPECT_NE(host->failure()->message.find("HarrowVFS.dll, loaded by pelora-vfs-host.exe, stopped"),
                std::string::npos)
          << host->failure()->message;
      host.reset();
      const auto store = vfs_standin::Store::open("data.idx", false, nullptr);
      ASSERT_TRUE(store);
      EXPECT_EQ(store->list().size(), 3u);
    }
    fs::current_path("..");
  }
}

// Sets or clears an environment variable for the test's length.
class ScopedEnvironment {
public:
  ScopedEnvironment(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    if (old) old_ = old;
    hadOld_ = old != nullptr;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (hadOld_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

private:
  std::string name_, old_;
  bool hadOld_ = false;
};

// The failure of a start without a native library (what is cheap to check:
// Wine and the helper are there), else that of the first call, the opening
// of the index, where the helper's greeting is awaited (prefixed "first
// call: ").
std::string startMessage(const std::vector<std::string> &hostFolders) {
  const VfsStart started = startVfsController({VFS_TEST_NONE_DIR}, hostFolders);
  std::string message;
  if (started.failure) {
    EXPECT_EQ(started.access, nullptr);
    message = started.failure->message;
  } else if (!started.access->open("data.idx", "r+") && started.access->failure()) {
    message = "first call: " + started.access->failure()->message;
  }
  stopVfsController();
  return message;
}

TEST_F(VfsHostTest, AWindowsLibraryWithoutWineSaysWhatToInstall) {
  const std::string kMissing = "Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll";
  fs::create_directories("host");
  writeFile("host/pelora-vfs-host.exe", "MZ");
  ScopedEnvironment path("PATH", (folder() + "/no-wine").c_str());
  {
    ScopedEnvironment wine("WINE", nullptr);
    // Neither library: today's message.
    EXPECT_EQ(startMessage({folder() + "/host"}), kMissing);
    writeFile("harrowvfs.DLL", "MZ");
    const std::string message = startMessage({folder() + "/host"});
    EXPECT_EQ(message.rfind(kMissing + "\nHarrowVFS.dll is a Windows library", 0), 0u) << message;
    EXPECT_NE(message.find("Wine with its 32-bit part (wine32)"), std::string::npos) << message;
    EXPECT_NE(message.find("sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32"),
              std::string::npos)
        << message;
  }
  {
    ScopedEnvironment wine("WINE", "/nowhere/wine");
    EXPECT_NE(startMessage({folder() + "/host"}).find("WINE names \"/nowhere/wine\""), std::string::npos);
  }
  // Debian's Wine script naming a 32-bit loader that is not there: told at
  // the start, before the helper is started. One that is there goes on to
  // the greeting.
  writeFile("debian-wine.sh",
            "#!/bin/sh -e\n\nwine32=" + folder() + "/lib/wine/wine\nwine64=" + folder() + "/lib/wine/wine64\nexit 1\n");
  fs::permissions("debian-wine.sh", fs::perms::owner_all);
  {
    ScopedEnvironment wine("WINE", (folder() + "/debian-wine.sh").c_str());
    const std::string message = startMessage({folder() + "/host"});
    EXPECT_EQ(message, kMissing +
                           "\nHarrowVFS.dll is a Windows library: loading it needs Wine with its 32-bit part "
                           "(wine32), which is not installed (" +
                           folder() + "/debian-wine.sh runs " + folder() +
                           "/lib/wine/wine, which is missing). On Debian: sudo dpkg --add-architecture i386 && sudo "
                           "apt update && sudo apt install wine32");
    fs::create_directories("lib/wine");
    writeFile("lib/wine/wine", "#!/bin/sh\nexit 1\n");
    fs::permissions("lib/wine/wine", fs::perms::owner_all);
    EXPECT_EQ(startMessage({folder() + "/host"}).rfind("first call: ", 0), 0u);
  }
  // Wine there, its 32-bit part not, and no script that says so: found at the
  // first call, with Wine's own words and the package to install.
  writeFile("wine.sh", "#!/bin/sh\necho 'it looks like wine32 is missing, you should install it.' >&2\nexit 1\n");
  fs::permissions("wine.sh", fs::perms::owner_all);
  {
    ScopedEnvironment wine("WINE", (folder() + "/wine.sh").c_str());
    const std::string message = startMessage({folder() + "/host"});
    EXPECT_EQ(message.rfind("first call: " + kMissing + "\nHarrowVFS.dll is a Windows library, loaded through Wine", 0),
              0u)
        << message;
    EXPECT_NE(message.find("Wine said: it looks like wine32 is missing"), std::string::npos) << message;
    EXPECT_NE(message.find("sudo apt install wine32"), std::string::npos) << message;
    // No helper: where it was looked for.
    EXPECT_NE(startMessage({folder() + "/nowhere"})
                  .find("pelora-vfs-host.exe under Wine, and that was looked for in:\n  " + folder() + "/nowhere"),
              std::string::npos);
  }
}

} // namespace
