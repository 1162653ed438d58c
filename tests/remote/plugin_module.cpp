/*
 * Gives tests the real module loaded from a private folder, plus one process-wide sink for its log
 * notifications. RemoteModule copies the built module into a fresh temporary folder when
 * constructed, so WriteConfig can put the settings file beside it before Load looks up the control
 * export. Control calls that export directly, so it needs a successful Load first.
 */
#include "tests/remote/plugin_module.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace dvb::testing {

LogCollector& LogCollector::Instance() {
  static LogCollector collector;
  return collector;
}

// Every notification answers 0. A log record with null Text is still kept, as "(null)", while any
// other code or null data only bumps otherCodes_.
std::int32_t DVB_CALL LogCollector::Callback(std::uint32_t code, void* data) {
  LogCollector& self = Instance();
  std::lock_guard<std::mutex> lock(self.mutex_);
  if (code != DN_LOG_MESSAGE || data == nullptr) {
    ++self.otherCodes_;
    return 0;
  }
  const auto* record = static_cast<const DvbLogRecord*>(data);
  self.lines_.emplace_back(record->Level, record->Text ? record->Text : "(null)");
  return 0;
}

void LogCollector::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  otherCodes_ = 0;
}

std::vector<LogLine> LogCollector::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogLine> lines = lines_;
  // Other codes become one extra line with level -1, so a test that compares Lines to an exact
  // list fails whenever any arrived.
  if (otherCodes_ > 0) lines.emplace_back(-1, "unexpected notification code");
  return lines;
}

RemoteModule::RemoteModule() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/dev_remote_XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  std::filesystem::copy_file(DEV_REMOTE_PATH, folder_ + "/Dev_Remote.int");
}

RemoteModule::~RemoteModule() {
  Unload();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void RemoteModule::WriteConfig(const std::string& text) const {
  std::ofstream(folder_ + "/Dev_Remote.cfg") << text;
}

bool RemoteModule::Load() {
  if (!library_.Load(folder_ + "/Dev_Remote.int")) return false;
  control_ = reinterpret_cast<DvbDeviceControlFn>(library_.Symbol(kControlExportName));
  return control_ != nullptr;
}

void RemoteModule::Unload() {
  if (control_ != nullptr) control_(DC_CLOSE_DEVICE, nullptr);
  UnloadWithoutClose();
}

void RemoteModule::UnloadWithoutClose() {
  control_ = nullptr;
  library_.Release();
}

std::int32_t RemoteModule::Control(std::uint32_t command, void* param) const {
  return control_(command, param);
}

}  // namespace dvb::testing
