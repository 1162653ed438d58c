/*
 * Reads the whole ServerConfig from the INI file with per-key defaults and validity rules, and
 * writes back only the keys of one group by loading the existing file, changing those keys and
 * saving it again. LoadServerConfig and SaveServerConfig apply the same two functions to the path
 * and record held in ServerStatus().
 */
#include "server/core/server_config.h"

#include <algorithm>
#include <climits>

#include "platform/ini_file.h"
#include "server/core/server_status.h"

namespace dvb {
namespace {

// An integer key that must hold a signed 32-bit value: anything else reads as the default.
std::int32_t ReadInt32(const IniFile& ini, const char* key, std::int32_t def) {
  const long long v = ini.GetInteger(kConfigSection, key, def);
  // Example: a value of 3000000000 lies above INT32_MAX and yields def, not a wrapped number.
  return v < INT32_MIN || v > INT32_MAX ? def : static_cast<std::int32_t>(v);
}

bool ReadBool(const IniFile& ini, const char* key, bool def) {
  return ini.GetInteger(kConfigSection, key, def ? 1 : 0) != 0;
}

}  // namespace

ServerConfig ReadServerConfig(const std::string& path) {
  IniFile ini;
  ini.Load(path);
  const ServerConfig defaults;
  ServerConfig config;
  config.Int_DeviceLIB = ini.GetString(kConfigSection, "Int_DeviceLIB", defaults.Int_DeviceLIB);
  config.Int_DeviceIID = ini.GetString(kConfigSection, "Int_DeviceIID", defaults.Int_DeviceIID);
  config.Int_DeviceTYP = ReadInt32(ini, "Int_DeviceTYP", defaults.Int_DeviceTYP);
  config.Run_AutoSrv = ReadBool(ini, "Run_AutoSrv", defaults.Run_AutoSrv);
  config.Run_Minimiz = ReadBool(ini, "Run_Minimiz", defaults.Run_Minimiz);
  config.Srv_BindTo = ini.GetString(kConfigSection, "Srv_BindTo", "");
  if (config.Srv_BindTo.empty()) config.Srv_BindTo = defaults.Srv_BindTo;
  config.Srv_PortCmd = ini.GetString(kConfigSection, "Srv_PortCmd", defaults.Srv_PortCmd);
  config.Srv_PortDat = ini.GetString(kConfigSection, "Srv_PortDat", defaults.Srv_PortDat);
  // A number too large for the queue is capped rather than refused: the user asked for "as
  // much as possible", and the default would be a surprising answer to that.
  const long long packets = ini.GetInteger(kConfigSection, "Net_TxBufPk", defaults.Net_TxBufPk);
  // Example: 100 becomes 1024, and any number above INT32_MAX / 188 becomes 11422785, so the later
  // multiplication by 188 cannot overflow.
  config.Net_TxBufPk =
      static_cast<std::int32_t>(std::clamp<long long>(packets, kMinTxBufPackets, kMaxTxBufPackets));
  return config;
}

bool WriteServerConfig(const std::string& path, const ServerConfig& config, int group) {
  // Unknown groups return before the file is even loaded, so it stays untouched.
  if (group != CONFIG_DEVICE && group != CONFIG_RUN) return true;
  IniFile ini;
  // Loading first keeps every key outside the group in what Save writes.
  ini.Load(path);
  if (group == CONFIG_DEVICE) {
    ini.SetString(kConfigSection, "Int_DeviceLIB", config.Int_DeviceLIB);
    ini.SetString(kConfigSection, "Int_DeviceIID", config.Int_DeviceIID);
    ini.SetInteger(kConfigSection, "Int_DeviceTYP", config.Int_DeviceTYP);
  } else {
    ini.SetInteger(kConfigSection, "Run_AutoSrv", config.Run_AutoSrv ? 1 : 0);
    ini.SetInteger(kConfigSection, "Run_Minimiz", config.Run_Minimiz ? 1 : 0);
  }
  return ini.Save(path);
}

void LoadServerConfig() {
  ServerStatusRecord& status = ServerStatus();
  // Replaces the whole record; fields missing from the file take their defaults.
  status.Config = ReadServerConfig(status.ConfigPath);
}

bool SaveServerConfig(int group) {
  const ServerStatusRecord& status = ServerStatus();
  return WriteServerConfig(status.ConfigPath, status.Config, group);
}

}  // namespace dvb
