/*
 * Holds at most one dlopen handle: load() drops the old one before trying candidates, symbol()
 * searches it, and the destructor closes it.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

DynamicLibrary::~DynamicLibrary() { unload(); }

bool DynamicLibrary::load(const std::vector<std::string>& candidates) {
  unload();
  for (const std::string& path : candidates) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) return true;
    const char* e = ::dlerror();
    // dlerror() clears its message once read; after several failures the last candidate's text
    // remains.
    error_ = e ? e : "unknown loader error";
  }
  return false;
}

void* DynamicLibrary::symbol(const std::string& name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

void DynamicLibrary::unload() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

} // namespace platform
