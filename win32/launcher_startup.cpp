#include "win32/launcher_startup.h"

#include "app/default_skin.h"
#include "app/guide_character_path.h"
#include "app/launcher_variant.h"
#include "app/patcher_settings.h"
#include "app/report.h"
#include "app/skin_layout.h"
#include "app/style_file.h"
#include "patch/run_lock.h"
#include "platform/file_ops.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "win32/guide_agent_win32.h"
#include "win32/launcher_controls.h"
#include "win32/launcher_window.h"
#include "win32/notice_window.h"
#include "win32/progress_bar.h"
#include "win32/skin_button.h"
#include "win32/system_text.h"
#include "win32/win32_front_end.h"

#include <commctrl.h>
#include <ole2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

MessageAnswer showBox(const std::string &text, const char *caption, MessageIcon icon) {
  MessageBoxRequest box;
  box.text = text;
  box.caption = caption;
  box.icon = icon;
  return frontEnd().showMessageBox(box);
}

// Empties the game's "3DDATA\STB" folder: every file and folder in it goes,
// the folder itself stays. Failures are ignored.
void emptyStbFolder() {
  const auto names = platform::listFolder("3DDATA\\STB");
  if (!names) return;
  for (const std::string &name : *names)
    platform::deleteTree("3DDATA\\STB\\" + name);
}

// The update server (and its mirrors) may be pointed elsewhere for tests and
// demonstrations; a malformed value is ignored.
void applyServerOverride() {
  const char *url = std::getenv("PELORA_SERVER_URL");
  if (url && *url) setUpdateServers(patcherSettings, url);
}

// The Windows directory, as the system reports it.
std::string windowsDirectory() {
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\windows";
  return wideToUtf8(std::wstring(folder, n));
}

VfsAccess *boundVfs = nullptr;

} // namespace

VfsAccess *launcherVfsAccess() { return boundVfs; }

int runLauncher(Variant variant, HINSTANCE instance, int showCommand, const LauncherHooks &hooks) {
  static Win32FrontEnd front;
  setFrontEnd(&front);
  // Before start-up: the full build binds the game's VFS library.
  if (hooks.bindVfs) boundVfs = hooks.bindVfs();

  // 1. One copy at a time; the mutex is held until the process ends.
  static platform::SingleInstanceLock instanceLock;
  if (!instanceLock.acquire("GlobalMutex")) {
    if (platform::lastSystemError() == EEXIST) {
      showBox("Application already running...", "Error", MessageIcon::Information);
      return 0;
    }
    // No mutex at all: say what failed rather than that a copy runs.
    const int code = platform::lastSystemError();
    showBox("Cannot make the mutex " + platform::SingleInstanceLock::lockFilePath("GlobalMutex") + ": " +
                platform::systemErrorText(code) + ".",
            "Error", MessageIcon::Error);
    return code != 0 ? code : 1;
  }
  // 2. The progress bar's class; OLE for this thread.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  if (FAILED(::OleInitialize(nullptr))) reportError(1, "Failed to initialize OLE");
  const LauncherTraits traits = launcherTraits(variant);

  // 3. First run: make the workspace folder and ask for the skin, saying
  // where it goes. An installed launcher puts its default skin there itself.
  PatcherSettings builtIn;
  fillPatcherSettings(builtIn, variant);
  const std::string installedSkin = installedSkinFolder(builtIn.skinFolder);
  const platform::CreateFolderResult workspace = platform::createFolder("patcher");
  const auto firstRunBox = [&](const std::string &why) {
    std::string text =
        firstRunBoxText(traits.firstRunMessage, platform::currentFolder(), builtIn.skinFolder, installedSkin);
    if (!why.empty()) text += "\nIt could not be copied: " + why + ".";
    showBox(text, "", MessageIcon::Information);
    return -1;
  };
  if (workspace != platform::CreateFolderResult::AlreadyExists &&
      (workspace != platform::CreateFolderResult::Created || installedSkin.empty()))
    return firstRunBox("");
  // One patch run per game folder (pelora-patch may be working here): held
  // until the process ends, before the log or "3DDATA\STB" is touched.
  static RunLock runLock;
  if (const RunLockResult taken = runLock.acquire(); taken != RunLockResult::Held) {
    showBox(taken == RunLockResult::Busy ? kRunBusyMessage : runLock.refusal(), "Error", MessageIcon::Error);
    return 1;
  }
  // A game folder without its skin folder gets the installed default skin.
  std::string skinNote;
  if (!installedSkin.empty()) {
    const platform::GuardedFolder game = platform::GuardedFolder::current();
    if (!game.stat(workspaceSkinPath(builtIn.skinFolder))) {
      const SkinCopyResult copy = copySkinInto(game, installedSkin, builtIn.skinFolder);
      if (copy.copied)
        skinNote = skinCopiedStatusText(builtIn.skinFolder, installedSkin);
      else if (workspace == platform::CreateFolderResult::Created)
        return firstRunBox(copy.error);
    }
  }
  // 4. Errors are logged afresh in each run.
  platform::deleteFile(kErrorLogPath);
  // 5.
  if (traits.clearsStbFolder) emptyStbFolder();
  // 6.
  fillPatcherSettings(patcherSettings, variant);
  applyServerOverride();
  applyListKeyOverride(patcherSettings);
  // 7. PeloraOnline derives the character's path; the Classic build uses a
  // fixed one.
  if (variant == Variant::Pelora) deriveGuideCharacterPath(derivedPaths, windowsDirectory());
  // 8. The welcome scene plays before the window is shown; its character
  // stays until the window has painted, so the screen is never empty.
  setWin32GuideVariant(variant);
  holdWin32GuideOnScreen();
  frontEnd().playGuideScene(2);
  // 9.
  deriveSkinPaths(patcherSettings, derivedPaths);
  // 10. Cut to the window: style values reaching past it do not grow it.
  StyleRect buttonRects[kLauncherButtons.size()];
  for (size_t i = 0; i < kLauncherButtons.size(); ++i)
    buttonRects[i] = clipToWindow(readStyleRect(derivedPaths.stylePath, kLauncherButtons[i].name));
  const StyleRect barRect = clipToWindow(readStyleRect(derivedPaths.stylePath, kProgressBarSection));
  // 11.
  loadButtonBitmaps(derivedPaths.skinPath);
  // 12.
  if (!registerMainWindowClass(instance)) reportError(1, "Failed to register parent window class.");
  if (!registerNoticeClass(instance)) reportError(1, "Failed to register notice window class.");
  // 13. Centred on the primary screen, and never off its work area.
  WindowPosition position = mainWindowPosition(::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
  RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  position = keepOnScreen(position, work.left, work.top, work.right - work.left, work.bottom - work.top);
  // 14.
  const std::string bgPath = backgroundBitmapPath(derivedPaths.skinPath);
  backgroundBitmap = loadSkinBitmap(bgPath);
  if (!backgroundBitmap) reportError(1, "Failed to load %s\n.", bgPath.c_str());
  // 15. The window, its frame and status text; the run starts a second later.
  std::strncat(patcherSettings.windowTitle, " - Patcher",
               sizeof patcherSettings.windowTitle - std::strlen(patcherSettings.windowTitle) - 1);
  HWND main = createMainWindow(instance, patcherSettings.windowTitle, position, variant, &front);
  // Never running without a window.
  if (!main) reportError(1, "Failed to create the main window.");
  if (!skinNote.empty()) front.showStatusText(skinNote);
  ::ShowWindow(main, showCommand);
  // 16, 17. The buttons, each with its hover image.
  for (size_t i = 0; i < kLauncherButtons.size(); ++i) {
    const StyleRect &r = buttonRects[i];
    HWND button = createSkinButton(main, i, r.x, r.y, r.width > 0 ? r.width : 0, r.height > 0 ? r.height : 0);
    launcherControls.buttons[i] = button;
    if (button && r.width > 0 && r.height > 0) ::ShowWindow(button, showCommand);
  }
  installHover();
  // 18. The progress bar with its colours.
  HWND bar = createProgressBar(main, barRect.x, barRect.y, barRect.width > 0 ? barRect.width : 0,
                               barRect.height > 0 ? barRect.height : 0);
  if (bar) {
    if (traits.setsProgressColours) {
      ::SendMessageW(bar, PBM_SETBARCOLOR, 0, RGB(kProgressBarColour.r, kProgressBarColour.g, kProgressBarColour.b));
      ::SendMessageW(bar, PBM_SETBKCOLOR, 0,
                     RGB(kProgressBackgroundColour.r, kProgressBackgroundColour.g, kProgressBackgroundColour.b));
    }
    if (barRect.width > 0 && barRect.height > 0) ::ShowWindow(bar, showCommand);
    launcherControls.progressBar = bar;
  }
  // 19.
  for (HWND button : launcherControls.buttons)
    if (button) ::UpdateWindow(button);
  // 20. The notice page.
  const StyleRect notice = clipToWindow(readStyleRect(derivedPaths.stylePath, kNoticeSection));
  launcherControls.notice = createNoticeWindow(
      main, notice.x, notice.y, notice.width > 0 ? notice.width : 0, notice.height > 0 ? notice.height : 0,
      patcherSettings.noticeUrl,
      noticeColoursOver(skinColourUnder(backgroundBitmap, notice.x, notice.y, notice.width, notice.height)));
  if (launcherControls.notice && notice.width > 0 && notice.height > 0)
    ::ShowWindow(launcherControls.notice, showCommand);
  // The keyboard starts on the main window: Escape works at once.
  ::SetForegroundWindow(main);
  ::SetFocus(main);
  // 21.
  const int result = runMessageLoop();
  // 22.
  ::OleUninitialize();
  return result;
}
