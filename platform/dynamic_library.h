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
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Tries each path in order; true when one of them loaded.
  bool load(const std::vector<std::string>& candidates);
  bool isLoaded() const { return handle_ != nullptr; }
  // The address of SYMBOL, or nullptr when the library lacks it.
  void* symbol(const std::string& name) const;
  void unload();
  // The loader's text for the last failure.
  const std::string& lastError() const { return error_; }

private:
  void* handle_ = nullptr;
  std::string error_;
};

} // namespace platform
