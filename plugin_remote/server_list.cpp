/*
 * Fills the fixed server table from the INI file, one section per slot, and parses device types
 * and ports leniently. LoadServerList clears the table first. It then reads each key through
 * ParseInt32, which narrows whole numbers, and Cut, which bounds string lengths. Any slot lacking
 * a required value is wiped.
 */
#include "plugin_remote/server_list.h"

#include <limits>

#include "platform/ini_file.h"

namespace dvb::remote {
namespace {

// A whole number that fits the 32-bit fields of the table; anything else is not a number.
bool ParseInt32(const std::string& text, std::int32_t& value) {
  long long v = 0;
  // Parsing into long long first lets the range check reject 3000000000 instead of wrapping it.
  if (!ParseWholeNumber(text, v)) return false;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

std::string Cut(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

std::int32_t ParseDeviceType(const std::string& text) {
  std::string t = TrimBlanks(text);
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The dash goes before the number is parsed, so "-3" yields 3, not -3.
  if (const auto dash = t.find('-'); dash != std::string::npos) t.erase(dash, 1);
  if (t == "DVBS") return 1;
  if (t == "DVBC") return 2;
  if (t == "DVBT") return 3;
  if (t == "ATSC") return 4;
  std::int32_t number = 0;
  return ParseInt32(t, number) ? number : 0;
}

std::int32_t ParsePort(const std::string& text) {
  std::int32_t number = 0;
  if (!ParseInt32(TrimBlanks(text), number)) return 0;
  // "70000" parses as a number but falls outside the range, so it gives 0 and invalidates the
  // slot.
  return number >= 0 && number <= 65535 ? number : 0;
}

void LoadServerList(const std::string& path, ServerTable& table) {
  table.fill(ServerEntry{});
  IniFile ini;
  ini.Load(path);  // a missing file reads like one without sections
  for (int n = 1; n <= kServerSlots; ++n) {
    const std::string section = "Server" + std::to_string(n);
    ServerEntry& e = table[static_cast<std::size_t>(n - 1)];
    e.DeviceType = ParseDeviceType(ini.GetString(section, "DeviceType", ""));
    e.DeviceName = Cut(TrimBlanks(ini.GetString(section, "DeviceName", "")), kMaxDeviceName);
    e.ServerAddr = Cut(TrimBlanks(ini.GetString(section, "ServerAddr", "")), kMaxServerAddr);
    e.ServerPort = ParsePort(ini.GetString(section, "ServerPort", kDefaultCommandPort));
    e.DataTxPort = ParsePort(ini.GetString(section, "DataTxPort", kDefaultDataPort));
    // OptPktSize is optional: a non-number keeps 0 and never invalidates the slot.
    if (!ParseInt32(ini.GetString(section, "OptPktSize", "0"), e.OptPktSize)) e.OptPktSize = 0;
    // Resetting the whole slot keeps the rule that an invalid slot is all zero.
    if (e.DeviceType == 0 || e.DeviceName.empty() || e.ServerAddr.empty() || e.ServerPort == 0 ||
        e.DataTxPort == 0) {
      e = ServerEntry{};
    }
  }
}

}  // namespace dvb::remote
