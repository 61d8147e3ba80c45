#pragma once
// Loading a shared library by name at run time and looking up its symbols,
// in place of the DLL loader.
#include <string>
#include <vector>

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
