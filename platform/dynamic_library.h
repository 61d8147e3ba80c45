#pragma once
// Loading a shared library by name at run time and looking up its symbols,
// in place of the DLL loader.
#include <string>
#include <vector>

// The calling convention of functions exported by 32-bit Windows libraries
// such as the game's (__stdcall); the platform's C convention elsewhere.
#if defined(_WIN32)
#define PELORA_LIBRARY_CALL __stdcall
#else
#define PELORA_LIBRARY_CALL
#endif

namespace platform {

class DynamicLibrary {
public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary &) = delete;
  DynamicLibrary &operator=(const DynamicLibrary &) = delete;

  // Tries each path in order; true when one of them loaded.
  bool load(const std::vector<std::string> &candidates);
  bool isLoaded() const { return handle_ != nullptr; }
  // The address of SYMBOL, or nullptr when the library lacks it.
  void *symbol(const std::string &name) const;
  void unload();
  // The loader's text for the last failure.
  const std::string &lastError() const { return error_; }

private:
  void *handle_ = nullptr;
  std::string error_;
};

// The file name of the loadable module NAME: "NAME.dll" on Windows,
// "NAME.so" elsewhere.
std::string moduleFileName(const std::string &name);

// The symbol under which a library exports the function whose decorated
// Windows name is DECORATED ("_VAddFile@36"): that name itself on Windows;
// elsewhere the name without its "@N" suffix, which counts the argument bytes
// of the 32-bit Windows convention (and which an ELF linker would read as a
// symbol version).
std::string exportedSymbolName(const std::string &decorated);

// The file name the system gives version VERSION of the library NAME:
// "libNAME.so.VERSION", or "libNAME.dll" on Windows.
std::string sharedLibraryName(const std::string &name, int version);

// Loads the library SONAME for the rest of the process, or ends the process
// (exit status 127) with a message naming it and PURPOSE, as the system's
// loader does for a library missing at start.
void *loadRequiredLibrary(const char *soname, const char *purpose);
// NAME in the library HANDLE loaded from SONAME, or the end of the process
// with a message, as for a missing library.
void *requiredSymbol(void *handle, const char *soname, const char *name);

} // namespace platform
