#include "win32/win32_front_end.h"

#include "app/text_encoding.h"
#include "win32/guide_agent_win32.h"
#include "win32/launcher_controls.h"
#include "win32/progress_bar.h"
#include "win32/system_text.h"

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>

namespace {

UINT iconFlag(MessageIcon icon) {
  switch (icon) {
  case MessageIcon::Error:
    return MB_ICONERROR;
  case MessageIcon::Information:
    return MB_ICONINFORMATION;
  case MessageIcon::Warning:
    return MB_ICONWARNING;
  case MessageIcon::Question:
    return MB_ICONQUESTION;
  case MessageIcon::None:
    break;
  }
  return 0;
}

// The system's default caption: the program's own name, without ".exe".
std::wstring defaultCaption() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"PeloraOnline";
  std::wstring name(path, n);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) name.erase(dot);
  return name;
}

// Appends each box shown to the file named by PELORA_BOX_LOG, a debugging aid
// for operators and tests: the caption, a line end and the text (UTF-8), one
// box per record, ended by a form feed.
void logShownBox(const std::wstring &caption, const std::wstring &text) {
  static const char *path = std::getenv("PELORA_BOX_LOG");
  if (!path || !*path) return;
  static std::mutex logMutex;
  std::lock_guard<std::mutex> lock(logMutex);
  if (FILE *f = std::fopen(path, "ab")) {
    const std::string c = wideToUtf8(caption), t = wideToUtf8(text);
    std::fprintf(f, "%s\n%s\f", c.c_str(), t.c_str());
    std::fclose(f);
  }
}

COLORREF colourRef(Rgb c) { return RGB(c.r, c.g, c.b); }

// Progress does not wait: posted to the bar, or sent on its own thread.
void toBar(bool here, UINT message, WPARAM w, LPARAM l) {
  const HWND bar = launcherControls.progressBar.load();
  if (!bar) return; // sent before the bar exists: dropped
  if (here)
    ::SendMessageW(bar, message, w, l);
  else
    ::PostMessageW(bar, message, w, l);
}

bool isBox(HWND window) {
  wchar_t cls[16] = {};
  ::GetClassNameW(window, cls, 16);
  return std::wstring(cls) == L"#32770";
}

BOOL CALLBACK closeBox(HWND window, LPARAM) {
  if (isBox(window)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

// SW_HIDE or SW_SHOWNA for the run's open box, without waiting for its thread.
BOOL CALLBACK showBox(HWND window, LPARAM command) {
  if (isBox(window) && ::IsWindow(window)) ::ShowWindowAsync(window, static_cast<int>(command));
  return TRUE;
}

} // namespace

MessageAnswer showWin32MessageBox(const MessageBoxRequest &request, HWND owner) {
  // A box before the window (a failed start) takes the place of the welcome
  // scene's character held on the screen.
  releaseWin32GuideFromScreen();
  const std::wstring text = systemTextToWide(request.text);
  const std::wstring caption = request.caption.empty() ? defaultCaption() : systemTextToWide(request.caption);
  UINT flags = iconFlag(request.icon) | (request.buttons == MessageButtons::OkCancel ? MB_OKCANCEL : MB_OK);
  if (request.topmost) flags |= MB_TOPMOST;
  if (!owner) flags |= MB_SETFOREGROUND;
  logShownBox(caption, text);
  const int answer = ::MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
  return answer == IDOK ? MessageAnswer::Ok : MessageAnswer::Cancel;
}

Win32FrontEnd::Win32FrontEnd() : uiThread_(::GetCurrentThreadId()) {}

void Win32FrontEnd::showStatusText(const std::string &text) {
  const HWND status = launcherControls.statusControl.load();
  if (!status) return;
  if (!onUiThread() && closing_) return;
  // The window's thread handles it (in its loop, in any box's loop, or in the
  // wait of its quit, which takes sent messages too) before this returns.
  const std::wstring wide = systemTextToWide(text);
  ::SendMessageW(status, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

MessageAnswer Win32FrontEnd::showBoxHere(const MessageBoxRequest &request, HWND owner) {
  return showWin32MessageBox(request, owner);
}

MessageAnswer Win32FrontEnd::showMessageBox(const MessageBoxRequest &request) {
  if (onUiThread()) {
    const HWND main = launcherControls.mainWindow.load();
    const HWND owner = request.ownedByMainWindow && main && ::IsWindowVisible(main) ? main : nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++uiBoxesOpen_;
    }
    // One box answers at a time: a box of the run already open waits out of
    // sight until this one is answered.
    const DWORD runBox = runBoxThread_.load();
    if (runBox) ::EnumThreadWindows(runBox, showBox, SW_HIDE);
    const MessageAnswer answer = showBoxHere(request, owner);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --uiBoxesOpen_;
    }
    if (runBox && runBox == runBoxThread_.load() && !closing_) ::EnumThreadWindows(runBox, showBox, SW_SHOWNA);
    changed_.notify_all();
    return answer;
  }
  // From the run: it waits while a box of the window is open, then shows its
  // own on its thread, without an owner, so the window stays responsive.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return uiBoxesOpen_ == 0 || closing_; });
    if (closing_) return MessageAnswer::Cancel;
  }
  runBoxThread_ = ::GetCurrentThreadId();
  const MessageAnswer answer = showBoxHere(request, nullptr);
  runBoxThread_ = 0;
  return closing_ ? MessageAnswer::Cancel : answer;
}

void Win32FrontEnd::setProgressColours(Rgb bar, Rgb background) {
  const bool here = onUiThread();
  toBar(here, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(colourRef(bar)));
  toBar(here, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(colourRef(background)));
}

void Win32FrontEnd::setProgressRange(int low, int high) { toBar(onUiThread(), PBM_SETRANGE32, low, high); }

void Win32FrontEnd::setProgressPosition(int position) { toBar(onUiThread(), PBM_SETPOS, position, 0); }

void Win32FrontEnd::playGuideScene(int event) { playWin32GuideScene(event); }

void Win32FrontEnd::endProcess(int exitCode) {
  // A fatal end never reports success, even when the last call succeeded.
  std::fflush(nullptr);
  ::ExitProcess(exitCode != 0 ? static_cast<UINT>(exitCode) : 1u);
}

void Win32FrontEnd::beginClosing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  // The run's box, if one is open, is answered Cancel and closed.
  if (const DWORD thread = runBoxThread_.load()) ::EnumThreadWindows(thread, closeBox, 0);
}
