// The network plug-in behind its one export: answers the commands that need no server (plug-in
// information, the device list from the server table, open, close, device name, log callback)
// and forwards the tuner commands over the link.
//
// One instance is the module's state; tests make their own, each with its own settings file.
// Any host thread may call Control at any time; nothing here throws on purpose, but the export
// still catches everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "contract/dvb_plugin.h"
#include "contract/link_protocol.h"
#include "plugin_remote/link_client.h"
#include "plugin_remote/server_list.h"
#include "plugin_remote/ts_receiver.h"

namespace dvb::remote {

inline constexpr const char* kVendor = "Brenlow";
inline constexpr const char* kWebAddress = "https://www.brenlow.example/";
inline constexpr const char* kDescription = "Network Device";
inline constexpr const char* kDeviceNamePrefix = "NetworkDev :: ";

class TRemotePlugin {
 public:
  // configPath: the settings file with the [Server1] .. [Server8] sections.
  explicit TRemotePlugin(std::string configPath);
  TRemotePlugin(const TRemotePlugin&) = delete;
  TRemotePlugin& operator=(const TRemotePlugin&) = delete;

  // The dispatcher of DvbDeviceControl.
  std::int32_t Control(std::uint32_t command, void* param);

  // Hands a message to the host's log callback, if one is set.
  void PluginLog(const std::string& text, std::int32_t level);

  // For tests: how far the receiving thread has read.
  const TTsResync& Resync() const { return resync_; }

 private:
  std::int32_t GetPluginInfo(DvbPluginInfo& info);
  std::int32_t EnumDevices(DvbDeviceList& list);
  std::int32_t OpenDevice(const DvbOpenRequest& request);
  std::int32_t CloseDevice();
  std::int32_t GetDeviceName(char (&name)[128]);
  std::int32_t Tune(const DvbTuneRequest& request);
  // A command that travels as it is: its record is either the request or the reply payload.
  std::int32_t Forward(const link::OpcodeInfo& op, void* param);
  // Points packets at callback (DiscardPacket when null); with resetPartial, a packet begun
  // before the switch is never completed after it.
  void SwitchPacketCallback(TsPacketCallback callback, bool resetPartial);

  const std::string configPath_;
  std::atomic<LogCallback> HostLogCallback{nullptr};  // atomic: set by any host thread

  mutable std::mutex tableLock_;
  ServerTable servers_;       // guarded by tableLock_
  ServerEntry CurrentServer;  // guarded by tableLock_; zero while nothing is open

  // Declared in the order of use; the link goes first when the module is unloaded.
  TPacketCallbackSlot packets_;
  TTsResync resync_{packets_};
  TLinkClient link_;
};

}  // namespace dvb::remote
