/*
 * Wraps one loaded plug-in library and its control function. OpenDevicePlugin loads the file,
 * looks up the control export, hands over the log callback, opens the device and snapshots its
 * information and name under infoLock_; CloseDevicePlugin reverses this. The pointer in control_
 * is the state every other call checks, so CallDevice and IsDeviceOpen see a device only between a
 * successful lookup and the close.
 */
#include "server/core/plugin_host.h"

#include <cstring>

#include "platform/module_path.h"

namespace dvb {

// Forgets the module without sending DC_CLOSE_DEVICE, so the library stays in the process.
TPluginHost::~TPluginHost() {
  module_.Forget();
}

void TPluginHost::SetHostLogCallback(LogCallback callback) {
  logCallback_.store(callback, std::memory_order_release);
}

void TPluginHost::HostLog(const std::string& text, std::int32_t level) {
  // Loaded once so that a concurrent SetHostLogCallback cannot null it between the check and the
  // call; the record points into text, which is valid only for the call.
  const LogCallback callback = logCallback_.load(std::memory_order_acquire);
  if (callback == nullptr) return;
  DvbLogRecord record{level, text.c_str()};
  callback(DN_LOG_MESSAGE, &record);
}

std::int32_t TPluginHost::OpenDevicePlugin(const std::string& folder, const std::string& library,
                                           int deviceType, LogCallback logCallback,
                                           const std::string& deviceId) {
  SetHostLogCallback(logCallback);
  {
    std::lock_guard guard(infoLock_);
    // Cleared first so that readers see all zeros for the whole open, never the previous device's
    // values.
    pluginInfo_ = {};
    std::memset(pluginDeviceName_, 0, sizeof pluginDeviceName_);
  }
  if (module_.IsLoaded() || IsDeviceOpen()) CloseDevicePlugin();
  control_.store(nullptr, std::memory_order_release);

  // The library is a file of the plug-in folder and nothing else: a name that climbs out of it
  // loads nothing.
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += library;
  if (!IsPlainFileName(library) || !module_.Load(path)) {
    HostLog("Cannot load: " + library, kLogError);
    return DR_LOAD_FAILED;
  }
  HostLog("Loading \"" + library + "\"", kLogInfo);

  auto* const control = reinterpret_cast<DvbDeviceControlFn>(module_.Symbol(kControlExportName));
  if (control == nullptr) {
    HostLog("DevInt: Missing control function", kLogError);
    module_.Release();
    return DR_LOAD_FAILED;
  }
  // Stored before any further call so that the failing open below can still send DC_CLOSE_DEVICE
  // through CloseDevicePlugin.
  control_.store(control, std::memory_order_release);

  control(DC_SET_LOG_CALLBACK, reinterpret_cast<void*>(logCallback));

  DvbOpenRequest request{};
  request.DeviceType = static_cast<std::uint16_t>(deviceType);
  WriteText(request.DeviceId, deviceId);
  const std::int32_t result = control(DC_OPEN_DEVICE, &request);
  if (result != DR_OK) {
    CloseDevicePlugin();
    return result;
  }

  // The plug-in writes into buffers of our own; the copies are published under the lock.
  DvbPluginInfo info{};
  // Local buffers keep the plug-in from writing into the guarded members outside the lock.
  char name[sizeof pluginDeviceName_] = {};
  control(DC_GET_PLUGIN_INFO, &info);
  control(DC_GET_DEVICE_NAME, name);
  std::lock_guard guard(infoLock_);
  pluginInfo_ = info;
  std::memcpy(pluginDeviceName_, name, sizeof name);
  return DR_OK;
}

std::int32_t TPluginHost::CloseDevicePlugin() {
  if (const DvbDeviceControlFn control = control_.load(std::memory_order_acquire)) {
    try {
      control(DC_CLOSE_DEVICE, nullptr);
    } catch (...) {
      // A faulting close still ends in the no-device state.
    }
  }
  {
    std::lock_guard guard(infoLock_);
    pluginInfo_ = {};
    std::memset(pluginDeviceName_, 0, sizeof pluginDeviceName_);
  }
  control_.store(nullptr, std::memory_order_release);
  module_.Forget();
  return 0;
}

std::int32_t TPluginHost::CallDevice(std::uint32_t command, void* param) {
  const DvbDeviceControlFn control = control_.load(std::memory_order_acquire);
  if (control == nullptr) return DR_FAILED;
  return control(command, param);
}

DvbPluginInfo TPluginHost::PluginInfo() const {
  std::lock_guard guard(infoLock_);
  return pluginInfo_;
}

std::string TPluginHost::PluginDeviceName() const {
  std::lock_guard guard(infoLock_);
  return ReadText(pluginDeviceName_);
}

TPluginHost& PluginHost() {
  // Constructed on first call; ServerStatusRecord calls this first, so the host is destroyed after
  // that record.
  static TPluginHost host;
  return host;
}

}  // namespace dvb
