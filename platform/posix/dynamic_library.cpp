/*
 * Holds one dlopen handle. Load releases any earlier handle, accepts only absolute paths and binds
 * every symbol at load time. Symbol looks names up in the handle and gives null when there is
 * none.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace dvb {

DynamicLibrary::~DynamicLibrary() {
  Release();
}

bool DynamicLibrary::Load(const std::string& fullPath) {
  Release();
  if (fullPath.empty() || fullPath.front() != '/') {
    error_ = "not an absolute path: " + fullPath;
    return false;
  }
  handle_ = ::dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = why ? why : "cannot load " + fullPath;
    return false;
  }
  error_.clear();
  return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::Release() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

bool IsLibraryResident(const std::string& fullPath) {
  // RTLD_NOLOAD succeeds only for a library that is already loaded; the dlclose drops the
  // reference this check added.
  void* h = ::dlopen(fullPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

}  // namespace dvb
