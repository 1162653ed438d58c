// A dynamic library loaded by its full path, never through a search path.
#pragma once

#include <string>

namespace dvb {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();  // releases the library unless Forget was called
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library at an absolute path; a relative path loads nothing.
  bool Load(const std::string& fullPath);
  bool IsLoaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;
  // Unloads the library.
  void Release();
  // Drops the handle and leaves the library in the process.
  void Forget() { handle_ = nullptr; }
  // Why the last Load failed.
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// True when the library stands loaded in this process (without loading it).
bool IsLibraryResident(const std::string& fullPath);

}  // namespace dvb
