// Remote control of the test device plug-in Dev_Test.int, for tests that load it as a real
// library through a host.
//
// Dev_Test obeys the plug-in contract and, besides, records every call it receives (in order,
// with a copy of the record as it stood on entry), answers a scripted result or throws for a
// chosen command, writes chosen bytes (or nothing) into out-records, and emits packets from a
// thread of its own while a device is open.
//
// The test gets the control object from the same loaded instance the host uses: OpenTestControl
// loads Dev_Test.int by its path (the system hands back the module that is already loaded) and
// looks up the second export, DvbTestControl. The library is never unloaded.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "contract/dvb_plugin.h"
#include "platform/dynamic_library.h"

namespace dvbtest {

// One call of DvbDeviceControl as Dev_Test received it.
struct TestCall {
  std::uint32_t command = 0;
  const void* param = nullptr;      // the pointer as passed (callbacks included)
  std::vector<std::uint8_t> bytes;  // the record's bytes on entry; empty for null or no record
  std::thread::id thread;           // the calling thread
};

// Packets Dev_Test emits: PIDs taken in turn from pids, a continuity counter per PID in byte 3,
// and a 64-bit running number (little-endian, see TestPacketNumber) in bytes 4..11; the rest is
// 0xFF. Every badSyncEvery-th packet (0: none) starts with 0x00 instead of 0x47. The PID set of
// DC_SET_PID_FILTER is recorded but not applied, so that the host's own filter is what decides.
struct TestEmission {
  std::vector<std::uint16_t> pids;
  int packetsPerSecond = 0;      // 0: as fast as the callback returns
  std::uint64_t maxPackets = 0;  // stop after this many packets handed to a callback (0: never)
  int badSyncEvery = 0;
};

inline std::uint64_t TestPacketNumber(const std::uint8_t* packet) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | packet[4 + i];
  return n;
}

// Default out-records: info "Test Vendor" / "test.invalid" / "Test device family"; device name
// "Test Device <DeviceId>"; signal level 80, quality 90, opaque 1 2 3 4; DC_QUERY_0D 0x0D0D0D0D,
// DC_QUERY_0F 0x0F0F0F0F; two devices, DT_DVBS "test-s" and DT_DVBC "test-c".
// Default results follow the contract: DR_NULL_PARAM for a missing record, DR_BAD_PARAM for an
// open with a type outside 1..4, DR_UNSUPPORTED for DC_SHOW_CONFIG and unassigned codes,
// DR_OK otherwise.
class TestPluginControl {
 public:
  // Back to a fresh load: forgets calls and scripts, stops emitting, closes the device, drops
  // both callbacks.
  virtual void Reset() = 0;

  virtual std::vector<TestCall> Calls() = 0;
  // Just the command codes, in order.
  virtual std::vector<std::uint32_t> Commands() = 0;
  virtual void ClearCalls() = 0;

  // The command answers result (after writing its out-record as scripted).
  virtual void SetResult(std::uint32_t command, std::int32_t result) = 0;
  // The command throws a C++ exception after being recorded.
  virtual void SetThrow(std::uint32_t command, bool doThrow) = 0;
  // The command writes these bytes at the start of its out-record (cut to the record's size).
  virtual void SetOutBytes(std::uint32_t command, const std::vector<std::uint8_t>& bytes) = 0;
  // The command leaves its out-record untouched.
  virtual void SetWriteNothing(std::uint32_t command) = 0;

  // Starts (or changes) packet emission; packets flow while a device is open. Emission stops on
  // DC_CLOSE_DEVICE, StopEmission or Reset.
  virtual void StartEmission(const TestEmission& emission) = 0;
  virtual void StopEmission() = 0;
  // Packets handed to a packet callback so far (since the last Reset).
  virtual std::uint64_t PacketsDelivered() = 0;

  virtual bool IsDeviceOpen() = 0;
  virtual LogCallback CurrentLogCallback() = 0;
  virtual TsPacketCallback CurrentPacketCallback() = 0;
  // Sends a log notification through the current log callback, on the calling thread.
  virtual void Log(std::int32_t level, const std::string& text) = 0;

 protected:
  ~TestPluginControl() = default;
};

#ifdef DVB_TEST_DEVICES_DIR
// Full path of a library in the test Devices folder.
inline std::string TestDevicePath(const std::string& fileName) {
  return std::string(DVB_TEST_DEVICES_DIR) + "/" + fileName;
}

// The control of the loaded Dev_Test.int (loads it if needed); null when that fails.
inline TestPluginControl* OpenTestControl() {
  dvb::DynamicLibrary library;
  if (!library.Load(TestDevicePath("Dev_Test.int"))) return nullptr;
  using ControlFn = TestPluginControl* (*)();
  auto* const fn = reinterpret_cast<ControlFn>(library.Symbol("DvbTestControl"));
  library.Forget();
  return fn != nullptr ? fn() : nullptr;
}
#endif

}  // namespace dvbtest
