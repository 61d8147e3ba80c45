// runCommand on Windows: CreateProcessW with pipes for the three streams, each
// drained by its own thread so that no pipe fills up.
#include "support/test_support.h"

#include "platform/file.h"

#include <windows.h>

#include <functional>
#include <thread>

namespace testing_support {

namespace {

// The first conversion only counts the characters and the second fills the buffer. Empty text
// returns early because MultiByteToWideChar rejects a length of 0.
std::wstring widen(const std::string &text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// One argument quoted the way the C runtime's command-line parser splits it.
void appendQuoted(std::wstring &line, const std::wstring &arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubles the backslashes and adds one to escape the quote itself: one backslash and a quote
      // become three backslashes and a quote.
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// Runs on its own thread until the read reports the end or an error; INTO belongs to that thread
// until it is joined.
void drain(HANDLE pipe, std::string &into) {
  platform::File from(reinterpret_cast<platform::File::Native>(pipe));
  char buf[65536];
  std::int64_t n;
  while ((n = from.read(buf, sizeof buf)) > 0)
    into.append(buf, static_cast<size_t>(n));
}

} // namespace

CommandResult runCommand(const std::vector<std::string> &argv, const std::string &stdinText) {
  // Handles are made inheritable so the child can use its three ends. If it also inherited
  // inWrite, its standard input would never end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) return {-1, "", "pipe failed"};
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return {-1, "", "pipe failed"};
  if (!::CreatePipe(&errRead, &errWrite, &inherit, 0)) return {-1, "", "pipe failed"};
  // Our ends stay in this process.
  for (HANDLE h : {inWrite, outRead, errRead})
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    appendQuoted(line, widen(argv[i]));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  // With no application name, Windows takes the program from the start of the command line. The
  // buffer must be writable, since CreateProcessW may change it.
  const BOOL started =
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  // Read before the CloseHandle calls, which could overwrite it.
  const DWORD startError = ::GetLastError();
  // The child has its own copies by now. Ours must go, because a drain thread sees the end of its
  // pipe only when no write handle is left.
  for (HANDLE h : {inRead, outWrite, errWrite})
    ::CloseHandle(h);
  if (!started) {
    for (HANDLE h : {inWrite, outRead, errRead})
      ::CloseHandle(h);
    // 127 matches what the POSIX runCommand gives when the program cannot be executed.
    return {127, "", "CreateProcessW failed: error " + std::to_string(startError)};
  }
  std::string outText, errText;
  std::thread outThread(drain, outRead, std::ref(outText));
  std::thread errThread(drain, errRead, std::ref(errText));
  {
    // A child that stops reading early only ends the write.
    platform::File input(reinterpret_cast<platform::File::Native>(inWrite));
    // Both outputs are already being drained here, so a child that writes a lot before reading its
    // input does not block.
    input.write(stdinText.data(), stdinText.size());
  }
  // The texts are complete, and may be read here, only after the joins.
  outThread.join();
  errThread.join();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {static_cast<int>(code), outText, errText};
}

} // namespace testing_support
