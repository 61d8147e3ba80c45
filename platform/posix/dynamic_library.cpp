#include "platform/dynamic_library.h"

#include <cstdio>
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

namespace platform {

DynamicLibrary::~DynamicLibrary() { unload(); }

bool DynamicLibrary::load(const std::vector<std::string> &candidates) {
  unload();
  for (const std::string &path : candidates) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) return true;
    const char *e = ::dlerror();
    error_ = e ? e : "unknown loader error";
  }
  return false;
}

void *DynamicLibrary::symbol(const std::string &name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

namespace {

[[noreturn]] void endForMissing(const char *what, const char *purpose) {
  const char *e = ::dlerror();
  std::fflush(nullptr);
  std::fprintf(stderr, "%s: cannot load %s (%s): %s\n", program_invocation_short_name, what, purpose,
               e ? e : "unknown loader error");
  ::_exit(127);
}

} // namespace

std::string moduleFileName(const std::string &name) { return name + ".so"; }

std::string exportedSymbolName(const std::string &decorated) { return decorated.substr(0, decorated.find('@')); }

std::string sharedLibraryName(const std::string &name, int version) {
  return "lib" + name + ".so." + std::to_string(version);
}

void *loadRequiredLibrary(const char *soname, const char *purpose) {
  if (void *handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return handle;
  endForMissing(soname, purpose);
}

void *requiredSymbol(void *handle, const char *soname, const char *name) {
  if (void *address = ::dlsym(handle, name)) return address;
  endForMissing(name, soname);
}

void DynamicLibrary::unload() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

} // namespace platform
