// The server's host for its one device plug-in: loads the library from the plug-in folder, opens
// one device through it, keeps the plug-in's information and device name for display, forwards
// single commands, and closes the device again. It also owns the host side of the log
// notification: one callback receives the plug-in's messages and the server's own.
//
// Threads: open and close come from the window thread and never overlap a session (the listeners
// run only between a successful open and the close). CallDevice and HostLog may run on any
// thread at the same time as each other; the host serialises no plug-in call.
//
// A closed library is not unloaded: the plug-in may still have threads or callbacks in flight,
// and a later open of the same file gets the same module back.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "contract/dvb_plugin.h"
#include "platform/dynamic_library.h"

namespace dvb {

class TPluginHost {
 public:
  TPluginHost() = default;
  // Leaves an open device open and its library in the process, as at program end.
  ~TPluginHost();
  TPluginHost(const TPluginHost&) = delete;
  TPluginHost& operator=(const TPluginHost&) = delete;

  // Stores the callback that receives every log notification (null: none).
  void SetHostLogCallback(LogCallback callback);
  // Sends {level, text} as DN_LOG_MESSAGE to the host log callback, if one is set.
  void HostLog(const std::string& text, std::int32_t level);

  // Loads folder + library (a plain file name; the folder may end in a separator or not), opens
  // the device {deviceType, deviceId} and fills PluginInfo and PluginDeviceName. Returns DR_OK,
  // DR_LOAD_FAILED when the library cannot be used, or the plug-in's result of DC_OPEN_DEVICE.
  // A device still open is closed first. logCallback becomes the host log callback.
  // deviceType is handed over as 16 bits; deviceId is cut at 128 characters.
  std::int32_t OpenDevicePlugin(const std::string& folder, const std::string& library,
                                int deviceType, LogCallback logCallback,
                                const std::string& deviceId);
  // Sends DC_CLOSE_DEVICE (a fault inside it is swallowed) and forgets the device. Returns 0.
  std::int32_t CloseDevicePlugin();

  // Forwards one command unchanged; DR_FAILED when no device is open. Any thread. A fault
  // inside the plug-in reaches the caller.
  std::int32_t CallDevice(std::uint32_t command, void* param);

  bool IsDeviceOpen() const { return control_.load(std::memory_order_acquire) != nullptr; }
  // Copies made after the open; all zero while no device is open.
  DvbPluginInfo PluginInfo() const;
  // The device's display name (up to 128 characters).
  std::string PluginDeviceName() const;

 private:
  // Window thread only (open and close).
  DynamicLibrary module_;
  // atomic: written by open and close, read by every thread that calls into the plug-in.
  std::atomic<DvbDeviceControlFn> control_{nullptr};
  // atomic: written by open and SetHostLogCallback, read by any thread that logs.
  std::atomic<LogCallback> logCallback_{nullptr};

  mutable std::mutex infoLock_;
  DvbPluginInfo pluginInfo_{};       // guarded by infoLock_
  char pluginDeviceName_[128] = {};  // guarded by infoLock_
};

// The process-wide host that the server uses.
TPluginHost& PluginHost();

}  // namespace dvb
