// The servers that the network plug-in offers as devices: up to eight sections [Server1] ..
// [Server8] of an INI file beside the module, read only, rebuilt at every enumeration and open.
//
// [ServerN] keys: DeviceType (DVBS/DVB-S/DVBC/DVBT/ATSC or a number), DeviceName, ServerAddr,
// ServerPort (default 37000), DataTxPort (default 37001), OptPktSize (default 0).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace dvb::remote {

inline constexpr int kServerSlots = 8;
inline constexpr std::size_t kMaxDeviceName = 128;
inline constexpr std::size_t kMaxServerAddr = 255;
inline constexpr const char* kDefaultCommandPort = "37000";
inline constexpr const char* kDefaultDataPort = "37001";

// One table slot. A slot is valid exactly when DeviceType is not 0; an invalid slot is all zero.
struct ServerEntry {
  std::int32_t DeviceType = 0;  // 1..4, or whatever non-zero number the file gave
  std::string DeviceName;       // at most kMaxDeviceName characters
  std::string ServerAddr;       // host name or dotted IPv4, at most kMaxServerAddr characters
  std::int32_t ServerPort = 0;  // command link
  std::int32_t DataTxPort = 0;  // data link
  std::int32_t OptPktSize = 0;  // MSS wish sent in the handshake; 0 leaves it to the server

  bool IsValid() const { return DeviceType != 0; }
  bool operator==(const ServerEntry&) const = default;
};

// Slot N-1 comes from section "ServerN".
using ServerTable = std::array<ServerEntry, kServerSlots>;

// Blanks trimmed, upper-cased, the first "-" removed; then DVBS 1, DVBC 2, DVBT 3, ATSC 4, or
// the text as a whole number (any non-zero value); anything else 0.
std::int32_t ParseDeviceType(const std::string& text);

// A whole number 0..65535 with blanks around it allowed; anything else 0.
std::int32_t ParsePort(const std::string& text);

// Rebuilds the table from the file at path; a missing file, section or key leaves the slot empty.
// Keys present with an empty value do not take the default (an empty port is invalid).
void LoadServerList(const std::string& path, ServerTable& table);

}  // namespace dvb::remote
