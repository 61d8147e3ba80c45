#include "win32/launcher_window.h"

#include "app/build_config.h"
#include "app/launcher_actions.h"
#include "app/patcher_settings.h"
#include "app/report.h"
#include "app/start_program.h"
#include "app/style_file.h"
#include "patch/patch_run.h"
#include "win32/guide_agent_win32.h"
#include "win32/launcher_controls.h"
#include "win32/launcher_startup.h"
#include "win32/skin_button.h"
#include "win32/status_control.h"
#include "win32/system_text.h"
#include "win32/win32_front_end.h"

#include <shellapi.h>

#include <cstdio>

LauncherControls launcherControls;

namespace {

constexpr const wchar_t *kMainClass = L"Tessarin";
constexpr UINT_PTR kRunStartTimer = 1;
// The welcome scene's character, held on the screen until the window has
// painted, goes after this long at the latest (a window that is never
// painted, minimised at once, say).
constexpr UINT_PTR kGuideReleaseTimer = 2;
constexpr UINT kGuideReleaseMs = 5000;
// Delay between the window's creation and the start of the patch run.
constexpr UINT kRunStartDelayMs = 1000;
// How long a confirmed quit waits for the run to stop.
constexpr DWORD kRunStopWaitMs = 700;

Variant windowVariant = Variant::Pelora;
Win32FrontEnd *windowFrontEnd = nullptr;
bool destroyed = false;

void startRun() {
  PatchRunConfig config;
  config.variant = windowVariant;
  config.settings = &patcherSettings;
  config.vfs = launcherVfsAccess();
  startPatchRunThread(patchRunState(), config);
}

void paintBackground(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(window, &ps);
  RECT client{};
  ::GetClientRect(window, &client);
  int w = 0, h = 0;
  if (backgroundBitmap) {
    BITMAP info{};
    ::GetObjectW(backgroundBitmap, sizeof info, &info);
    w = info.bmWidth;
    h = info.bmHeight;
    HDC memory = ::CreateCompatibleDC(dc);
    HGDIOBJ old = ::SelectObject(memory, backgroundBitmap);
    ::BitBlt(dc, 0, 0, w, h, memory, 0, 0, SRCCOPY);
    ::SelectObject(memory, old);
    ::DeleteDC(memory);
  }
  // What the bitmap does not cover is black.
  HBRUSH black = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
  RECT right{w, 0, client.right, client.bottom}, below{0, h, w, client.bottom};
  if (right.left < right.right) ::FillRect(dc, &right, black);
  if (below.top < below.bottom) ::FillRect(dc, &below, black);
  ::EndPaint(window, &ps);
}

HWND placeChild(HWND (*make)(HWND, int, int, int, int), HWND parent, const StyleRect &style) {
  // Style values reaching past the window are cut to it: the window keeps its size.
  const StyleRect r = clipToWindow(style);
  HWND child = make(parent, r.x, r.y, r.width > 0 ? r.width : 0, r.height > 0 ? r.height : 0);
  // A control with no size is never seen.
  if (child && (r.width <= 0 || r.height <= 0)) ::ShowWindow(child, SW_HIDE);
  return child;
}

void onCreate(HWND window) {
  launcherControls.mainWindow = window;
  // The frame, then the status text over it.
  const StyleRect frame = readStyleRect(derivedPaths.stylePath, kFrameSection);
  const StyleRect text = readStyleRect(derivedPaths.stylePath, kTextSection);
  placeChild(createFrameControl, window, frame);
  HWND status = placeChild([](HWND parent, int x, int y, int w,
                              int h) { return createStatusControl(parent, kInitialStatusText, x, y, w, h); },
                           window, text);
  if (status) ::SetWindowPos(status, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  launcherControls.statusControl = status;
  // The run starts a second after creation; the window is not held up meanwhile.
  ::SetTimer(window, kRunStartTimer, kRunStartDelayMs, nullptr);
  ::SetTimer(window, kGuideReleaseTimer, kGuideReleaseMs, nullptr);
}

void startGame() {
  const PatchRunState &state = patchRunState();
  switch (decideStart(patcherSettings.startOption, state.inProgress != 0, state.completed != 0, windowVariant)) {
  case StartDecision::Start:
    if (startProgram(patcherSettings.gameProgram)) destroyMainWindow();
    break;
  case StartDecision::Refuse:
    frontEnd().showMessageBox(startRefusalBox());
    break;
  case StartDecision::ReportInvalidOption:
    reportError(0, "%s", kInvalidStartOptionMessage);
    break;
  case StartDecision::Nothing:
    break;
  }
}

// Waits up to MS for the run's thread to end while this thread still takes
// the messages other threads send it (the run's last status text), so the
// run never waits on a thread that waits on it.
bool waitForRunEnd(DWORD ms) {
  const DWORD end = ::GetTickCount() + ms;
  for (;;) {
    if (patchRunState().threadEnded || !patchRunState().thread.joinable()) return true;
    const LONG left = static_cast<LONG>(end - ::GetTickCount());
    if (left <= 0) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left < 10 ? left : 10), QS_SENDMESSAGE);
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

LRESULT CALLBACK mainProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
  case WM_CREATE:
    onCreate(window);
    break;
  case WM_TIMER:
    if (w == kRunStartTimer) {
      ::KillTimer(window, kRunStartTimer);
      if (!destroyed) startRun();
      return 0;
    }
    if (w == kGuideReleaseTimer) {
      ::KillTimer(window, kGuideReleaseTimer);
      releaseWin32GuideFromScreen();
      return 0;
    }
    break;
  case WM_PAINT:
    paintBackground(window);
    // The window is on the screen: the welcome scene's character may go.
    releaseWin32GuideFromScreen();
    return 0;
  case WM_ERASEBKGND:
    return 1; // the paint covers the whole client area
  case WM_DRAWITEM: {
    const auto &item = *reinterpret_cast<const DRAWITEMSTRUCT *>(l);
    if (item.CtlID == static_cast<UINT>(kStatusControlId)) {
      drawStatusControl(item);
      return TRUE;
    }
    const int index = skinButtonIndex(static_cast<int>(item.CtlID));
    if (index >= 0) drawSkinButton(static_cast<size_t>(index), item);
    return TRUE;
  }
  case WM_COMMAND:
    // The dialog navigation's Escape arrives as IDCANCEL: Close.
    if (w == IDCANCEL) {
      quitWithConfirmation();
      return 0;
    }
    // A click: the whole first parameter is the button's ID.
    mainWindowCommand(static_cast<int>(w));
    return 0;
  case WM_MOUSEMOVE:
    leaveSkinButtons();
    break;
  case WM_LBUTTONDOWN:
    // Pressing anywhere on the background drags the whole window.
    ::ReleaseCapture();
    ::SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return 0;
  case WM_CLOSE:
    // The taskbar's Close and Alt+F4 are Close, with its question.
    quitWithConfirmation();
    return 0;
  case WM_DESTROY:
    freeSkinBitmaps();
    ::PostQuitMessage(0);
    return 0;
  default:
    break;
  }
  return ::DefWindowProcW(window, message, w, l);
}

} // namespace

bool registerMainWindowClass(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_OWNDC;
  wc.lpfnWndProc = mainProcedure;
  wc.hInstance = instance;
  wc.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(106), IMAGE_ICON, 32, 32, 0));
  wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(106), IMAGE_ICON, 16, 16, 0));
  if (!wc.hIcon) wc.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = nullptr;
  wc.lpszClassName = kMainClass;
  return ::RegisterClassExW(&wc) != 0;
}

HWND createMainWindow(HINSTANCE instance, const char *title, WindowPosition position, Variant variant,
                      Win32FrontEnd *front) {
  windowVariant = variant;
  windowFrontEnd = front;
  // Pop-up without caption or border; the system menu and minimize box let
  // the taskbar restore and close it.
  return ::CreateWindowExW(0, kMainClass, systemTextToWide(title).c_str(),
                           WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX, position.x, position.y,
                           kMainWindowWidth, kMainWindowHeight, nullptr, nullptr, instance, nullptr);
}

void mainWindowCommand(int id) {
  switch (id) {
  case kMinimizeButtonId:
    ::ShowWindow(launcherControls.mainWindow, SW_MINIMIZE);
    break;
  case kCloseButtonId:
  case kCancelButtonId:
    quitWithConfirmation();
    break;
  case kStartGameButtonId:
    startGame();
    break;
  case kRegisterButtonId:
    // The built-in address opened by the shell as a document, never through
    // a command line; a failure shows nothing.
    ::ShellExecuteW(nullptr, L"open", systemTextToWide(kRegistrationUrl).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    break;
  default:
    break;
  }
}

void quitWithConfirmation() {
  if (destroyed) return;
  if (quitNeedsConfirmation(patchRunState().inProgress != 0)) {
    if (frontEnd().showMessageBox(quitQuestionBox()) != MessageAnswer::Ok) return;
    setStatusText("%s", kCanceledStatusText);
    requestPatchRunStop(patchRunState());
  }
  destroyMainWindow();
}

void destroyMainWindow() {
  if (destroyed) return;
  destroyed = true;
  const HWND main = launcherControls.mainWindow;
  ::KillTimer(main, kRunStartTimer);
  ::KillTimer(main, kGuideReleaseTimer);
  // The run is told to stop before the guide's scene lets it go on.
  requestPatchRunStop(patchRunState());
  endWin32GuideScenes();
  // The run no longer waits for this thread: its texts and progress are
  // dropped from now on, its box is answered Cancel.
  if (windowFrontEnd) windowFrontEnd->beginClosing();
  launcherControls.statusControl = nullptr;
  launcherControls.progressBar = nullptr;
  // The window goes from the screen at once: destroyed, not hidden (hiding
  // an active window waits for the window manager under some systems).
  ::DestroyWindow(main);
  // The run stops between two file operations. One still busy after that
  // time is in the middle of a single operation whose file is written under a
  // temporary name: the process ends without it, as it would after a fatal
  // error.
  if (!waitForRunEnd(kRunStopWaitMs) || !finishPatchRunWithin(patchRunState(), 50)) {
    std::fflush(nullptr);
    ::ExitProcess(0);
  }
}

int runMessageLoop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    const HWND main = launcherControls.mainWindow;
    // Tab and Shift+Tab between the buttons, Space presses the focused one,
    // Escape is Close (IDCANCEL).
    if (main && !destroyed && ::IsDialogMessageW(main, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}
