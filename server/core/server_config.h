// The server's settings: one INI file, section "Settings", named after the program with the
// extension ".cfg" (dvbdeviced.cfg beside dvbdeviced), read once at start and written only in
// groups, so that a save never touches a key or section it does not own.
//
// Reading: a missing file or key gives the default; a value that is not a whole number gives
// the default of an integer or boolean key; booleans are false for 0 and true for any other
// number. After reading, an empty Srv_BindTo becomes "0.0.0.0" and Net_TxBufPk is kept between
// 1024 and the largest packet count whose byte count fits a signed 32-bit integer.
//
// Threads: the control thread only (the one that starts and stops the server).
#pragma once

#include <cstdint>
#include <string>

namespace dvb {

struct ServerConfig {
  std::string Int_DeviceLIB;       // the plug-in's file name inside the plug-in folder
  std::string Int_DeviceIID;       // the device identifier handed to DC_OPEN_DEVICE
  std::int32_t Int_DeviceTYP = 0;  // the device type handed to DC_OPEN_DEVICE
  bool Run_AutoSrv = false;        // start the server when the program starts
  bool Run_Minimiz = false;        // start hidden
  std::string Srv_BindTo = "0.0.0.0";
  std::string Srv_PortCmd = "37000";
  std::string Srv_PortDat = "37001";
  std::int32_t Net_TxBufPk = 2048;  // send queue capacity in 188-byte packets
};

inline constexpr const char* kConfigSection = "Settings";
inline constexpr std::int32_t kMinTxBufPackets = 1024;
// The largest queue whose byte count (packets x 188) is still a signed 32-bit number.
inline constexpr std::int32_t kMaxTxBufPackets = INT32_MAX / 188;

// The key groups that SaveServerConfig writes. Srv_* and Net_TxBufPk are never written.
enum ConfigGroup : int {
  CONFIG_DEVICE = 0,  // Int_DeviceLIB, Int_DeviceIID, Int_DeviceTYP
  CONFIG_RUN = 1,     // Run_AutoSrv, Run_Minimiz
};

// Reads the file at path into a fresh ServerConfig, applying defaults and rules.
ServerConfig ReadServerConfig(const std::string& path);
// Writes the keys of group from config into the file at path, keeping everything else in the
// file as it was (the file is created when missing). Another group writes nothing and
// succeeds. False when the file cannot be written.
bool WriteServerConfig(const std::string& path, const ServerConfig& config, int group);

// The same two on the server's own file and record (ServerStatus().ConfigPath and .Config).
void LoadServerConfig();
bool SaveServerConfig(int group);

}  // namespace dvb
