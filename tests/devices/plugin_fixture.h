// A fresh copy of Dev_Sim.int, loaded from a temporary folder with the settings file a test
// writes beside it, and the host callbacks of the tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contract/dvb_plugin.h"
#include "platform/dynamic_library.h"
#include "tests/devices/ts_test_util.h"
#include "tests/support/eventually.h"

namespace dvb::sim::test {

inline constexpr char kSatId[] = "SIM-DVBS-1";
inline constexpr char kCableId[] = "SIM-DVBC-1";

// Log notifications, as a host would keep them.
struct LogSink {
  std::mutex lock;
  std::vector<std::pair<std::int32_t, std::string>> lines;  // guarded by lock
  void Reset();
  // True when a line of this level contains the text.
  bool Has(std::int32_t level, const std::string& text);
  std::size_t Count();
};
extern LogSink g_log;
std::int32_t DVB_CALL LogToSink(std::uint32_t code, void* data);

// Packets as a host's packet callback sees them: the first kKeep are kept, all are counted.
struct PacketSink {
  static constexpr std::size_t kKeep = 20000;
  std::mutex lock;
  std::vector<Packet> packets;  // guarded by lock
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> closed{false};  // set once the callback must no longer run
  std::atomic<int> lateCalls{0};
  void Reset();
  std::vector<Packet> Copy();
};
extern PacketSink g_packets;
void DVB_CALL PacketToSink(const std::uint8_t* packet);

using dvb::testing::Eventually;
// Threads of this process, as the kernel lists them.
int ThreadCount();

class SimPluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies the plug-in beside a settings file with this text and loads it.
  void Load(const std::string& config);
  std::int32_t Call(std::uint32_t command, void* param) { return control_(command, param); }
  std::int32_t Open(std::uint16_t type, const std::string& id);
  std::int32_t Tune(std::uint32_t frequency, std::uint32_t polarity = 0);
  std::int32_t SetPid(std::uint16_t action, std::uint16_t pid);
  std::int32_t SetCallback(TsPacketCallback callback);
  // Starts delivery of every PID and waits for n packets.
  void Collect(std::uint64_t n);

  TempFolder folder_;
  DynamicLibrary lib_;
  DvbDeviceControlFn control_ = nullptr;
};

}  // namespace dvb::sim::test
