/*
 * Turns the host's numbered commands into local work or link requests. Commands without a record
 * (the log and packet callbacks, close and config) are handled first. Every other known command
 * needs a non-null param, and those not handled here go to the server as the raw bytes of the
 * host's record. The server table and CurrentServer are guarded by tableLock_ and the link by its
 * own lock. The log callback is an atomic, so any thread may set or use it. Packets flow from
 * resync_ through packets_ to the host's callback.
 */
#include "plugin_remote/remote_plugin.h"

#include <utility>

#include "platform/ini_file.h"

namespace dvb::remote {

TRemotePlugin::TRemotePlugin(std::string configPath)
    : configPath_(std::move(configPath)),
      link_(resync_,
            [this](const std::string& text, std::int32_t level) { PluginLog(text, level); }) {}

void TRemotePlugin::PluginLog(const std::string& text, std::int32_t level) {
  const LogCallback callback = HostLogCallback.load(std::memory_order_acquire);
  if (callback == nullptr) return;
  // The record points into text, so it is valid only during the callback.
  DvbLogRecord record{level, text.c_str()};
  callback(DN_LOG_MESSAGE, &record);
}

std::int32_t TRemotePlugin::Control(std::uint32_t command, void* param) {
  switch (command) {
    case DC_SET_LOG_CALLBACK:
      // param is taken as the callback itself; a null one silences logging.
      HostLogCallback.store(reinterpret_cast<LogCallback>(param), std::memory_order_release);
      return DR_OK;
    case DC_CLOSE_DEVICE:
      return CloseDevice();
    case DC_SET_TS_CALLBACK:
      packets_.SetHost(reinterpret_cast<TsPacketCallback>(param));
      return DR_OK;
    case DC_SHOW_CONFIG:
      return DR_UNSUPPORTED;
    case DC_GET_PLUGIN_INFO:
    case DC_ENUM_DEVICES:
    case DC_OPEN_DEVICE:
    case DC_GET_DEVICE_NAME:
    case DC_SET_PID_FILTER:
    case DC_TUNE:
    case DC_GET_SIGNAL:
    case DC_SEND_DISEQC:
    case DC_QUERY_0D:
    case DC_QUERY_0F:
      break;
    default:
      return DR_UNSUPPORTED;
  }
  // Every command from here on needs its record.
  if (param == nullptr) return DR_NULL_PARAM;
  switch (command) {
    case DC_GET_PLUGIN_INFO:
      return GetPluginInfo(*static_cast<DvbPluginInfo*>(param));
    case DC_ENUM_DEVICES:
      return EnumDevices(*static_cast<DvbDeviceList*>(param));
    case DC_OPEN_DEVICE:
      return OpenDevice(*static_cast<const DvbOpenRequest*>(param));
    case DC_GET_DEVICE_NAME:
      return GetDeviceName(*static_cast<char(*)[128]>(param));
    case DC_TUNE:
      return Tune(*static_cast<const DvbTuneRequest*>(param));
    default:
      return Forward(*link::FindCommand(command), param);
  }
}

std::int32_t TRemotePlugin::GetPluginInfo(DvbPluginInfo& info) {
  WriteText(info.Vendor, kVendor);
  WriteText(info.WebAddress, kWebAddress);
  WriteText(info.Description, kDescription);
  info.Reserved = 0;
  return DR_OK;
}

std::int32_t TRemotePlugin::EnumDevices(DvbDeviceList& list) {
  std::lock_guard<std::mutex> lock(tableLock_);
  // The list is reread on every enumeration, so changes to the settings file show up without
  // reloading the module.
  LoadServerList(configPath_, servers_);
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const ServerEntry& slot = servers_[i];
    if (!slot.IsValid()) continue;
    // The identifier is the slot, not the list position: it keeps naming the same server when
    // earlier sections are invalid.
    DvbDeviceEntry& entry = list.Entries[count++];
    entry.DeviceType = static_cast<std::uint16_t>(slot.DeviceType);
    entry.Reserved = 0;
    WriteText(entry.Name, slot.DeviceName + " (" + slot.ServerAddr + ")");
    // With slot 0 invalid and slot 1 valid, one entry is listed, with DeviceId "1" and Count 1.
    WriteText(entry.DeviceId, std::to_string(i));
  }
  list.Count = count;
  return DR_OK;
}

std::int32_t TRemotePlugin::OpenDevice(const DvbOpenRequest& request) {
  // Hosts close before they open again; one that does not must not leak the running link.
  if (link_.IsLinked()) CloseDevice();

  enum class Choice { kBadType, kBadId, kUndefined, kServer };
  Choice choice = Choice::kServer;
  long long id = -1;
  ServerEntry chosen;
  {
    std::lock_guard<std::mutex> lock(tableLock_);
    LoadServerList(configPath_, servers_);
    // A DeviceId that is not a whole number becomes -1 and is refused as kBadId.
    if (!ParseWholeNumber(ReadText(request.DeviceId), id)) id = -1;
    if (request.DeviceType < 1 || request.DeviceType > 4) {
      choice = Choice::kBadType;
    } else if (id < 0 || id >= kServerSlots) {
      choice = Choice::kBadId;
    } else if (!servers_[static_cast<std::size_t>(id)].IsValid()) {
      choice = Choice::kUndefined;
    } else {
      // CurrentServer is set only for a usable slot; the copy lets Connect run after the lock is
      // released.
      CurrentServer = servers_[static_cast<std::size_t>(id)];
      chosen = CurrentServer;
    }
  }
  // The host's log callback runs outside every lock.
  switch (choice) {
    case Choice::kBadType:
      return DR_BAD_PARAM;
    case Choice::kBadId:
      PluginLog("Invalid device ID", kLogError);
      return DR_FAILED;
    case Choice::kUndefined:
      // Sections are reported counting from 1, so id 2 logs "[Server3] Not defined".
      PluginLog("[Server" + std::to_string(id + 1) + "] Not defined", kLogError);
      return DR_FAILED;
    case Choice::kServer:
      break;
  }
  // The handshake runs outside tableLock_, so enumeration and name queries are not held up by it.
  return link_.Connect(chosen);
}

std::int32_t TRemotePlugin::CloseDevice() {
  // Always DR_OK, so DC_CLOSE_DEVICE succeeds even with no link open.
  link_.Disconnect();
  std::lock_guard<std::mutex> lock(tableLock_);
  CurrentServer = ServerEntry{};
  return DR_OK;
}

std::int32_t TRemotePlugin::GetDeviceName(char (&name)[128]) {
  // Zeroed, so bytes the reply does not fill stay zero.
  char remote[128] = {};
  const link::OpcodeInfo& op = *link::FindOpcode(link::OP_GET_DEVICE_NAME);
  const std::int32_t result =
      link_.LinkRequest(op.opcode, op.clientTimeoutMs, {},
                        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(remote), 128));
  std::string text = kDeviceNamePrefix;
  if (result == DR_OK) {
    text += ReadText(remote);
  } else {
    std::lock_guard<std::mutex> lock(tableLock_);
    text += CurrentServer.DeviceName;
  }
  WriteText(name, text);
  return DR_OK;
}

void TRemotePlugin::SwitchPacketCallback(TsPacketCallback callback, bool resetPartial) {
  // A block that starts between the two requests drops the partial packet held before it and
  // any it leaves is dropped by the first block after the second: so no packet begun before the
  // switch is completed with data that comes after it, whichever moment the receiver is at.
  if (resetPartial) resync_.RequestReset();
  packets_.Switch(callback);
  if (resetPartial) resync_.RequestReset();
}

std::int32_t TRemotePlugin::Tune(const DvbTuneRequest& request) {
  const link::OpcodeInfo& op = *link::FindOpcode(link::OP_TUNE);
  // While the tune request runs, packets go to no callback; afterwards the host's callback returns
  // and the partial packet is dropped around the switch.
  SwitchPacketCallback(nullptr, false);
  const std::int32_t result =
      link_.LinkRequest(op.opcode, op.clientTimeoutMs,
                        std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(&request), sizeof request),
                        {});
  SwitchPacketCallback(packets_.Host(), true);
  return result;
}

std::int32_t TRemotePlugin::Forward(const link::OpcodeInfo& op, void* param) {
  // The host's record is both request and reply: requestSize bytes are sent from it, and up to
  // replySize bytes are written back into it.
  auto* bytes = static_cast<std::uint8_t*>(param);
  return link_.LinkRequest(op.opcode, op.clientTimeoutMs,
                           std::span<const std::uint8_t>(bytes, op.requestSize),
                           std::span<std::uint8_t>(bytes, op.replySize));
}

}  // namespace dvb::remote
