/*
 * Loads DLLs at run time and finds the addresses of their exports, in two styles. A DynamicLibrary
 * object tries candidate paths in turn, owns the first one that loads and leaves a failure to its
 * caller. The two functions for required libraries and symbols end the process instead, so their
 * callers need no null check. Both styles load through loadLibrary, so one rule on folders holds
 * for them.
 */
#include "platform/dynamic_library.h"

#include "platform/file_ops.h"
#include "platform/win/wide_text.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// The system's text for CODE, without its line end.
std::string loaderText(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address here,
  // hence the cast of a pointer's address below and the LocalFree once the text is copied.
  wchar_t *text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out = n && text ? win::narrow(std::wstring(text, n)) : std::string();
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  // Code 126 gives "error 126 (its text)", or just "error 126" when the system has no text for it.
  return "error " + std::to_string(code) + (out.empty() ? "" : " (" + out + ")");
}

// An absolute path is loaded as it is, its own folder searched for what it
// needs; a bare name only from the program's own folder, never from the
// working folder (the game's folder) or the search path.
HMODULE loadLibrary(const std::string &path) {
  const std::string full = isAbsolutePath(path) ? path : programFolder() + "\\" + path;
  return ::LoadLibraryExW(win::wide(full).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

std::string programName() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring name(buffer, n);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  return win::narrow(name);
}

[[noreturn]] void endForMissing(const char *what, const char *purpose, DWORD code) {
  // _Exit skips the C library's own flushing, so buffered output of every stream is written out
  // here first.
  std::fflush(nullptr);
  std::fprintf(stderr, "%s: cannot load %s (%s): %s\n", programName().c_str(), what, purpose, loaderText(code).c_str());
  std::fflush(stderr);
  std::_Exit(127);
}

} // namespace

DynamicLibrary::~DynamicLibrary() { unload(); }

bool DynamicLibrary::load(const std::vector<std::string> &candidates) {
  unload();
  for (const std::string &path : candidates) {
    handle_ = loadLibrary(path);
    if (handle_) return true;
    // Overwritten by each failing candidate, so after a complete failure it tells of the last one
    // tried.
    error_ = path + ": " + loaderText(::GetLastError());
  }
  return false;
}

void *DynamicLibrary::symbol(const std::string &name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
}

void DynamicLibrary::unload() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
  // Cleared so that load, which unloads first, and the destructor cannot free the same handle
  // twice.
  handle_ = nullptr;
}

std::string moduleFileName(const std::string &name) { return name + ".dll"; }

std::string exportedSymbolName(const std::string &decorated) { return decorated; }

// The number is ignored: "x" gives "libx.dll" whatever it is.
std::string sharedLibraryName(const std::string &name, int) { return "lib" + name + ".dll"; }

void *loadRequiredLibrary(const char *soname, const char *purpose) {
  if (HMODULE handle = loadLibrary(soname)) return handle;
  endForMissing(soname, purpose, ::GetLastError());
}

void *requiredSymbol(void *handle, const char *soname, const char *name) {
  if (FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle), name)) return reinterpret_cast<void *>(address);
  endForMissing(name, soname, ::GetLastError());
}

} // namespace platform
