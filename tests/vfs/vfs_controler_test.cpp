// The binding of the VFS library and the controller's calls into it, against
// builds of the stand-in library: complete, lacking _vfseek@12, one that
// records its calls, and a folder with no library.
#include "support/test_support.h"
#include "vfs/standin/standin_store.h"
#include "vfs/vfs_controler.h"
#include "vfs/vfs_start.h"

#include <dlfcn.h>
#include <filesystem>
#include <functional>

namespace {

using testing_support::writeFile;
namespace fs = std::filesystem;

// The escape \xE8 takes in as many hex digits as follow it. The q ends it here, so the literal
// needs no split; a letter from a to f in that place would be swallowed.
const char *const kMissingLibrary = "Impossible de charger la biblioth\xE8que dynamique HarrowVFS.dll";
const char *const kMissingSeek = "Impossible de trouver la fonction '_vseek@12'";

// Builds a controller just to see whether its constructor throws, and destroys it before
// returning. An empty answer means the binding succeeded; an exception unrelated to VFS_Exception
// passes through and fails the test.
std::string bindingMessage(const std::vector<std::string> &folders) {
  try {
    VFS_Controler controller(folders);
  } catch (const VFS_Controler::VFS_Exception &e) {
    return e.what();
  }
  return "";
}

class VfsControlerTest : public testing_support::TempFolderTest {};

TEST_F(VfsControlerTest, BindsOrNamesWhatIsMissing) {
  struct Case {
    std::vector<std::string> folders;
    std::string message;
  } cases[] = {
      {{PELORA_BIN_DIR}, ""},
      {{VFS_TEST_LACKING_DIR}, kMissingSeek},
      {{VFS_TEST_LACKING_ADD_DIR}, "Impossible de trouver la fonction '_VAddFile@36'"},
      // Names are looked up in binding order: _vfseek@12 comes before _VAddFile@36.
      {{VFS_TEST_LACKING_BOTH_DIR}, kMissingSeek},
      {{VFS_TEST_NONE_DIR}, kMissingLibrary},
      // The first folder that has the library is the one used.
      {{VFS_TEST_NONE_DIR, VFS_TEST_LACKING_DIR, PELORA_BIN_DIR}, kMissingSeek},
      {{VFS_TEST_NONE_DIR, PELORA_BIN_DIR, VFS_TEST_LACKING_DIR}, ""},
  };
  // The label shows only the first folder, so the three cases that begin with VFS_TEST_NONE_DIR
  // print the same one; their expected messages tell them apart.
  for (const Case &c : cases)
    EXPECT_EQ(bindingMessage(c.folders), c.message) << c.folders.front();
  // The message is Windows-1252: one byte for the accented letter.
  EXPECT_NE(std::string(kMissingLibrary).find("biblioth\xE8que"), std::string::npos);
}

TEST_F(VfsControlerTest, SearchesTheWorkingFolderBeforeTheProgramFolder) {
  // The test program lies in bin/ beside the complete stand-in.
  EXPECT_EQ(bindingMessage(defaultVfsLibraryFolders()), "");
  // The relative name puts the copy in the working folder. The call that bound a moment ago now
  // meets this incomplete library first and reports it, without falling back to the complete one
  // in bin/.
  fs::copy_file(std::string(VFS_TEST_LACKING_DIR) + "/HarrowVFS.so", "HarrowVFS.so");
  EXPECT_EQ(bindingMessage(defaultVfsLibraryFolders()), kMissingSeek);
}

TEST_F(VfsControlerTest, AStartWithoutTheLibraryGivesTheBindingFailure) {
  // One folder fails at finding the library, the other at finding a function in it. Both must
  // leave the same state: no access returned, and null from vfsController() and vfsAccess().
  for (const char *folder : {VFS_TEST_NONE_DIR, VFS_TEST_LACKING_DIR}) {
    const VfsStart started = startVfsController({folder});
    ASSERT_TRUE(started.failure) << "the start went on without the library in " << folder;
    // The std::string makes == compare the folder's text; two char pointers would be compared by
    // address.
    EXPECT_EQ(started.failure->message, folder == std::string(VFS_TEST_NONE_DIR) ? kMissingLibrary : kMissingSeek);
    EXPECT_EQ(started.failure->reason, FailureReason::Vfs);
    EXPECT_EQ(started.access, nullptr);
    EXPECT_EQ(vfsController(), nullptr);
    EXPECT_EQ(vfsAccess(), nullptr);
  }
  const VfsStart started = startVfsController({PELORA_BIN_DIR});
  ASSERT_NE(started.access, nullptr);
  EXPECT_FALSE(started.failure);
  EXPECT_FALSE(started.access->failure()) << "the native controller never breaks";
  EXPECT_NE(vfsController(), nullptr);
  EXPECT_EQ(vfsAccess(), startVfsController({PELORA_BIN_DIR}).access) << "a second start makes a new controller";
  // The controller is reached through free functions and outlives this test's locals; without the
  // stop it would still be there for later tests in the same process.
  stopVfsController();
  EXPECT_EQ(vfsController(), nullptr);
}

TEST_F(VfsControlerTest, TargetOpensTheIndexUntilItIsThere) {
  VFS_Controler controller({PELORA_BIN_DIR});
  ControllerVfsAccess access(controller);
  {
    // With no data.idx yet, the target can still be built and names its archive, but the
    // controller stays closed.
    VfsTarget target(&access, "3DDATA.VFS");
    EXPECT_EQ(target.archiveName(), "3DDATA.VFS");
    EXPECT_FALSE(controller.isOpen());
    // "r+" creates nothing.
    EXPECT_TRUE(fs::is_empty(folder()));
  }
  ASSERT_TRUE(vfs_standin::Store::create("data.idx", {"3DDATA.VFS"}, nullptr));
  VfsTarget target(&access, "3DDATA.VFS");
  EXPECT_TRUE(controller.isOpen());
  // Without access (the Classic build) a target only names the archive.
  VfsTarget classic(nullptr, "3DDATA.VFS");
  EXPECT_EQ(classic.archiveName(), "3DDATA.VFS");
}

// The recording stand-in, loaded by the controller; the test reads its call log
// through a second reference to the same loaded library.
class RecordedCallsTest : public testing_support::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    controller = std::make_unique<VFS_Controler>(std::vector<std::string>{VFS_TEST_RECORDING_DIR});
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so a non-null result shows
    // that the controller loaded this file and that both share one call log. It also adds a
    // reference, which TearDown gives back.
    library = ::dlopen((std::string(VFS_TEST_RECORDING_DIR) + "/HarrowVFS.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // A failed ASSERT leaves SetUp early. GoogleTest then skips the test body but still runs
    // TearDown, which therefore checks library for null.
    ASSERT_NE(library, nullptr);
    callLog = reinterpret_cast<const char *(*)()>(::dlsym(library, "standinCallLog"));
    clearCallLog = reinterpret_cast<void (*)()>(::dlsym(library, "standinClearCallLog"));
    ASSERT_TRUE(callLog && clearCallLog);
    ASSERT_TRUE(vfs_standin::Store::create("data.idx", {"3DDATA.VFS"}, nullptr));
    ASSERT_TRUE(controller->open("data.idx", "r+"));
    writeFile("present.stb", "stb data");
    // Drops what binding and opening may have logged, so a test starts from an empty log.
    clearCallLog();
  }
  void TearDown() override {
    controller.reset();
    if (library) ::dlclose(library);
    TempFolderTest::TearDown();
  }
  std::unique_ptr<VFS_Controler> controller;
  void *library = nullptr;
  const char *(*callLog)() = nullptr;
  void (*clearCallLog)() = nullptr;
};

TEST_F(RecordedCallsTest, CallsOnlyWhatEachOperationNeeds) {
  // The cases share one controller and depend on their order: "remove a name" finds 3DDATA\A.STB
  // because "add a file" stored it, and "remove it again" finds it gone.
  struct Case {
    const char *what;
    std::function<bool(VFS_Controler &)> call;
    bool answer;
    // The logged names in call order, each followed by a space. An addition that reaches the
    // library logs _VGetError whether it succeeds or not; a missing source file is refused before
    // the library is called.
    std::string calls;
  } cases[] = {
      {"add a missing file", [](VFS_Controler &c) { return c.addFile("3DDATA.VFS", "missing.stb", "A", 255); }, false,
       ""},
      {"add a file", [](VFS_Controler &c) { return c.addFile("3DDATA.VFS", "present.stb", "3DDATA\\A.STB", 255); },
       true, "_VAddFile _VGetError "},
      {"add to an unknown archive", [](VFS_Controler &c) { return c.addFile("OTHER.VFS", "present.stb", "B", 255); },
       false, "_VAddFile _VGetError "},
      {"remove an absent name", [](VFS_Controler &c) { return c.removeFile("3DDATA\\B.STB") != 0; }, false,
       "_VFileExistsInVfs "},
      {"remove a name", [](VFS_Controler &c) { return c.removeFile("3DDATA\\A.STB") != 0; }, true,
       "_VFileExistsInVfs _VRemoveFile "},
      {"remove it again", [](VFS_Controler &c) { return c.removeFile("3DDATA\\A.STB") != 0; }, false,
       "_VFileExistsInVfs "},
  };
  for (const Case &c : cases) {
    clearCallLog();
    EXPECT_EQ(c.call(*controller), c.answer) << c.what;
    EXPECT_EQ(callLog(), c.calls) << c.what;
  }
}

TEST_F(RecordedCallsTest, FailedOpenKeepsTheOpenIndex) {
  EXPECT_FALSE(controller->open("elsewhere.idx", "r+"));
  EXPECT_TRUE(controller->isOpen());
  EXPECT_TRUE(controller->addFile("3DDATA.VFS", "present.stb", "A", 255)) << "still the first index";
  // Reads the index through the store while the controller still has it open, so the check does
  // not rest on the controller's own answer.
  const auto store = vfs_standin::Store::open("data.idx", false, nullptr);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->contains("A"));
}

} // namespace
