// The device plug-in contract: the one export every tuner plug-in offers, its command codes,
// records, result codes and the two host callbacks.
//
// Every record is packed and little-endian; the byte offsets are part of the contract and are
// checked below each record. Text fields are fixed arrays of single-byte characters, NUL-padded
// when shorter than the field and unterminated when exactly as long (see WriteText / ReadText).
//
// Threads: a host may call DvbDeviceControl from several threads at once and holds no lock of its
// own around it; a plug-in serialises internally whatever must not overlap. The packet callback
// runs on a thread the plug-in owns. The log callback may run on any of the plug-in's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(_WIN32) && !defined(_WIN64)
#define DVB_CALL __stdcall
#else
#define DVB_CALL
#endif

#if defined(_WIN32)
#define DVB_EXPORT extern "C" __declspec(dllexport)
#else
#define DVB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace dvb {

// Command codes. "in": the host fills the record; "out": the host provides the buffer, the
// plug-in fills it. Every command taking a record answers DR_NULL_PARAM to a null parameter and
// touches nothing. Every code not listed (0x1000000E included) answers DR_UNSUPPORTED.
enum DvbCommand : std::uint32_t {
  // out DvbPluginInfo, 388 bytes. Any thread, any time.
  DC_GET_PLUGIN_INFO = 0x10000001,
  // out DvbDeviceList, 2084 bytes; the host zeroes it first. Must work on a freshly loaded
  // module before any other command. Writes Count and the first Count entries only.
  DC_ENUM_DEVICES = 0x10000002,
  // in LogCallback or null (switches notifications off). Sent before DC_OPEN_DEVICE. Result 0.
  DC_SET_LOG_CALLBACK = 0x10000003,
  // in DvbOpenRequest, 130 bytes: the DeviceType and DeviceId of one enumerated entry.
  // On a non-zero result the host sends DC_CLOSE_DEVICE and gives up.
  DC_OPEN_DEVICE = 0x10000004,
  // null, not read. Releases the device and stops packet delivery (the packet thread has ended
  // when it returns). Valid when nothing is open. Result 0.
  DC_CLOSE_DEVICE = 0x10000005,
  // out text[128]: the open device's display name.
  DC_GET_DEVICE_NAME = 0x10000006,
  // in DvbPidRequest, 4 bytes: add (2) or remove (1) one PID, 8192 = all PIDs.
  DC_SET_PID_FILTER = 0x10000007,
  // in TsPacketCallback or null. Once this returns, no new call of the previous callback begins
  // (one already running may finish). Result 0.
  DC_SET_TS_CALLBACK = 0x10000008,
  // in DvbTuneRequest, 76 bytes. Returns when tuned or failed.
  DC_TUNE = 0x10000009,
  // out DvbSignalInfo, 8 bytes. Left as the host prepared it on failure.
  DC_GET_SIGNAL = 0x1000000A,
  // null. Shows the plug-in's own settings window; a plug-in without one answers DR_UNSUPPORTED.
  DC_SHOW_CONFIG = 0x1000000B,
  // in DvbDiseqcCommand, 8 bytes: tone burst (Length 1, 2) or a message of 3..7 bytes.
  DC_SEND_DISEQC = 0x1000000C,
  // out 32-bit value; meaning is between the application and the device, carried unchanged.
  DC_QUERY_0D = 0x1000000D,
  // out 32-bit value; as DC_QUERY_0D.
  DC_QUERY_0F = 0x1000000F,
};

// First argument of the LogCallback; the second is a DvbLogRecord.
inline constexpr std::uint32_t DN_LOG_MESSAGE = 0x20000002;

// Results of DvbDeviceControl (0 is success). A plug-in passes codes from further down unchanged.
enum DvbResult : std::int32_t {
  DR_OK = 0,
  DR_FAILED = 1,       // operation failed; also a host layer with no plug-in loaded
  DR_UNSUPPORTED = 2,  // command code not assigned or not supported
  DR_BAD_PARAM = 3,    // malformed parameter (device type outside 1..4, PID above 8192, ...)
  DR_NULL_PARAM = 4,   // the command needs a record and got null
  DR_LINK_ERROR = 6,   // the network plug-in cannot reach or talk to its server
  DR_LOAD_FAILED = 7,  // hosts only: plug-in file fails to load or lacks the export
};

// Device types, 16-bit wherever a record carries them.
enum DvbDeviceType : std::uint16_t {
  DT_DVBS = 1,  // "DVBS", satellite
  DT_DVBC = 2,  // "DVBC", cable
  DT_DVBT = 3,  // "DVBT", terrestrial
  DT_ATSC = 4,  // "ATSC"
};

// "DVBS", "DVBC", "DVBT", "ATSC" for 1..4; empty for anything else.
constexpr std::string_view DeviceTypeText(int type) {
  switch (type) {
    case DT_DVBS:
      return "DVBS";
    case DT_DVBC:
      return "DVBC";
    case DT_DVBT:
      return "DVBT";
    case DT_ATSC:
      return "ATSC";
    default:
      return {};
  }
}

inline constexpr std::uint16_t kPidAll = 8192;  // stands for every PID wherever one is requested
inline constexpr std::uint16_t kPidActionRemove = 1;
inline constexpr std::uint16_t kPidActionAdd = 2;
inline constexpr std::uint32_t kPolarityVertical = 13;    // LNB supply volts
inline constexpr std::uint32_t kPolarityHorizontal = 18;  // LNB supply volts

#pragma pack(push, 1)

struct DvbPluginInfo {
  char Vendor[128];
  char WebAddress[128];
  char Description[128];  // shown in place of an empty device name
  std::uint32_t Reserved;
};
static_assert(sizeof(DvbPluginInfo) == 388);
static_assert(offsetof(DvbPluginInfo, WebAddress) == 128);
static_assert(offsetof(DvbPluginInfo, Description) == 256);
static_assert(offsetof(DvbPluginInfo, Reserved) == 384);

struct DvbDeviceEntry {
  std::uint16_t DeviceType;
  std::uint16_t Reserved;
  char Name[128];
  char DeviceId[128];  // an entry with an empty DeviceId is absent
};
static_assert(sizeof(DvbDeviceEntry) == 260);
static_assert(offsetof(DvbDeviceEntry, Reserved) == 2);
static_assert(offsetof(DvbDeviceEntry, Name) == 4);
static_assert(offsetof(DvbDeviceEntry, DeviceId) == 132);

inline constexpr int kMaxDevices = 8;

struct DvbDeviceList {
  std::uint32_t Count;  // 0..8
  DvbDeviceEntry Entries[kMaxDevices];
};
static_assert(sizeof(DvbDeviceList) == 2084);
static_assert(offsetof(DvbDeviceList, Entries) == 4);

struct DvbOpenRequest {
  std::uint16_t DeviceType;
  char DeviceId[128];
};
static_assert(sizeof(DvbOpenRequest) == 130);
static_assert(offsetof(DvbOpenRequest, DeviceId) == 2);

// Only the named fields are read by the system; the opaque ranges travel unchanged.
struct DvbTuneRequest {
  std::uint32_t Frequency;  // kHz for satellite; as stored for the other types
  std::uint8_t Opaque1[8];
  std::uint32_t SymbolRate;        // 27500 for 27500 kSym/s
  std::uint32_t TerrestrialParam;  // shown after the frequency for DVB-T and ATSC
  std::uint8_t Opaque2[4];
  std::uint32_t Polarity;   // 13 vertical, 18 horizontal, anything else none
  std::uint32_t LnbSelect;  // 0..6
  std::uint8_t Opaque3[44];
};
static_assert(sizeof(DvbTuneRequest) == 76);
static_assert(offsetof(DvbTuneRequest, Opaque1) == 4);
static_assert(offsetof(DvbTuneRequest, SymbolRate) == 12);
static_assert(offsetof(DvbTuneRequest, TerrestrialParam) == 16);
static_assert(offsetof(DvbTuneRequest, Opaque2) == 20);
static_assert(offsetof(DvbTuneRequest, Polarity) == 24);
static_assert(offsetof(DvbTuneRequest, LnbSelect) == 28);
static_assert(offsetof(DvbTuneRequest, Opaque3) == 32);

struct DvbSignalInfo {
  std::uint16_t Level;    // percent 0..100
  std::uint16_t Quality;  // percent 0..100
  std::uint8_t Opaque[4];
};
static_assert(sizeof(DvbSignalInfo) == 8);
static_assert(offsetof(DvbSignalInfo, Quality) == 2);
static_assert(offsetof(DvbSignalInfo, Opaque) == 4);

struct DvbDiseqcCommand {
  std::uint8_t Length;  // 1 tone burst A, 2 tone burst B, 3..7 message bytes
  std::uint8_t Message[7];
};
static_assert(sizeof(DvbDiseqcCommand) == 8);
static_assert(offsetof(DvbDiseqcCommand, Message) == 1);

struct DvbPidRequest {
  std::uint16_t Action;  // kPidActionAdd or kPidActionRemove
  std::uint16_t Pid;     // 0..8191, or kPidAll
};
static_assert(sizeof(DvbPidRequest) == 4);
static_assert(offsetof(DvbPidRequest, Pid) == 2);

// Packed like the others: the pointer follows the level with no padding, so the record is
// 8 bytes on a 32-bit platform and 12 on a 64-bit one. Text is valid only during the callback.
struct DvbLogRecord {
  std::int32_t Level;  // 0 information, 2 error
  const char* Text;
};
static_assert(offsetof(DvbLogRecord, Text) == 4);
static_assert(sizeof(DvbLogRecord) == 4 + sizeof(void*));

#pragma pack(pop)

inline constexpr std::int32_t kLogInfo = 0;
inline constexpr std::int32_t kLogError = 2;

}  // namespace dvb

extern "C" {
// Host notification callback: Code is DN_LOG_MESSAGE, Data a DvbLogRecord*. A host acts on
// DN_LOG_MESSAGE only and returns 0; the plug-in ignores the result. Runs on any plug-in thread.
typedef std::int32_t(DVB_CALL* LogCallback)(std::uint32_t Code, void* Data);

// Packet callback: exactly one 188-byte packet starting with 0x47, owned by the plug-in and
// valid only during the call. It returns quickly and never calls DvbDeviceControl.
typedef void(DVB_CALL* TsPacketCallback)(const std::uint8_t* Packet);

// The one export of every device plug-in.
typedef std::int32_t(DVB_CALL* DvbDeviceControlFn)(std::uint32_t Command, void* Param);
}

namespace dvb {

inline constexpr const char* kControlExportName = "DvbDeviceControl";

// Writes text into a text[N] field: cut to N characters, NUL-padded, never past the field.
template <std::size_t N>
void WriteText(char (&field)[N], std::string_view text) {
  const std::size_t n = text.size() < N ? text.size() : N;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// Reads a text[N] field: up to the first NUL or N characters, whichever comes first.
template <std::size_t N>
std::string ReadText(const char (&field)[N]) {
  const void* nul = std::memchr(field, 0, N);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N;
  return std::string(field, n);
}

// Transport-stream packet accessors.
inline constexpr std::size_t kTsPacketSize = 188;
inline constexpr std::uint8_t kTsSync = 0x47;

constexpr std::uint16_t TsPid(const std::uint8_t* packet) {
  return static_cast<std::uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
}

}  // namespace dvb
