/*
 * Launches a program as a separate Windows process and returns its process id. The probe for an
 * executable, the argument list and the launch itself all resolve the name through the same
 * helper, so they agree on which file is meant. A failed launch gives an empty optional with the
 * system error set, and a successful one clears that error.
 */
#include "platform/process_launch.h"

#include "platform/file_ops.h"
#include "platform/system_error.h"
#include "platform/win/wide_text.h"
#include "platform/win/win_error.h"

#include <windows.h>

#include <cerrno>

namespace platform {

namespace {

// PROGRAM as an absolute path below the working folder, with '\' between
// components: the search path is never consulted.
std::string programPath(const std::string &program) {
  std::string native = program;
  for (char &c : native)
    if (c == '/') c = '\\';
  if (isAbsolutePath(native)) return native;
  // With the folder C:\Games, "bin/game.exe" becomes C:\Games\bin\game.exe; a folder that already
  // ends in a backslash, such as C:\, gets no second one.
  const std::string folder = currentFolder();
  return folder + (folder.empty() || folder.back() == '\\' ? "" : "\\") + native;
}

// One argument quoted for the C runtime's command-line parser.
std::wstring quoted(const std::wstring &argument) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the parser only before a quote: one backslash and a quote become
    // three backslashes and the quote, while a\b stays as it is.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // A trailing run is doubled, or its last backslash would escape the closing quote.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

} // namespace

bool isWindowsExecutable(const std::string &path) {
  const HANDLE h =
      ::CreateFileW(win::wide(programPath(path)).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char mark[2] = {0, 0};
  DWORD got = 0;
  const bool read = ::ReadFile(h, mark, 2, &got, nullptr) && got == 2;
  ::CloseHandle(h);
  return read && mark[0] == 'M' && mark[1] == 'Z';
}

// Windows runs Windows programs itself.
std::optional<std::string> wineChoice() { return std::nullopt; }

std::optional<std::string> findWine() { return std::nullopt; }

std::vector<std::string> launchArguments(const std::string &program, const std::optional<std::string> &) {
  return {programPath(program)};
}

std::optional<int> launchProgram(const std::string &program) {
  const std::string path = programPath(program);
  const std::wstring wide = win::wide(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    win::failWithLastError();
    return std::nullopt;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    setLastSystemError(EACCES);
    return std::nullopt;
  }
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::wstring commandLine = quoted(wide);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handle of the launcher is inherited; the game gets its own process
  // group and outlives the launcher.
  if (!::CreateProcessW(wide.c_str(), &commandLine[0], nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                        nullptr, &startup, &process)) {
    // ERROR_EXE_MACHINE_TYPE_MISMATCH has no case in errnoFor and would read as EIO, hence the
    // explicit ENOEXEC.
    const DWORD code = ::GetLastError();
    win::failWith(code);
    if (code == ERROR_BAD_EXE_FORMAT || code == ERROR_EXE_MACHINE_TYPE_MISMATCH) setLastSystemError(ENOEXEC);
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  setLastSystemError(0);
  return static_cast<int>(process.dwProcessId);
}

} // namespace platform
