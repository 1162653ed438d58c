// The real Dev_Remote.int, copied into a folder of its own with a settings file beside it (the
// module finds its settings from its own path), loaded with the platform loader. Log
// notifications of every module loaded this way go to one LogCollector.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contract/dvb_plugin.h"
#include "platform/dynamic_library.h"

namespace dvb::testing {

using LogLine = std::pair<std::int32_t, std::string>;

class LogCollector {
 public:
  static LogCollector& Instance();
  static std::int32_t DVB_CALL Callback(std::uint32_t code, void* data);
  void Clear();
  std::vector<LogLine> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;  // guarded by mutex_
  int otherCodes_ = 0;          // guarded by mutex_
};

class RemoteModule {
 public:
  RemoteModule();   // copies the module into a new temporary folder
  ~RemoteModule();  // closes, unloads and removes the folder
  RemoteModule(const RemoteModule&) = delete;
  RemoteModule& operator=(const RemoteModule&) = delete;

  void WriteConfig(const std::string& text) const;
  bool Load();
  void Unload();  // sends DC_CLOSE_DEVICE first, as a host must
  void UnloadWithoutClose();
  std::int32_t Control(std::uint32_t command, void* param) const;

  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  DynamicLibrary library_;
  DvbDeviceControlFn control_ = nullptr;
};

}  // namespace dvb::testing
