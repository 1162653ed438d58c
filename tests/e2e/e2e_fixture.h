// The whole chain in one test process: the server core of this process serves Dev_Sim.int (a
// copy in a folder of its own, with its own transponder list) on loopback ports chosen by the
// system, and copies of the real Dev_Remote.int link to it as a viewing application's plug-in
// would. The packets that reach the application's callback are kept with what their synthetic
// marks say, so that tests can tell lost, reordered and damaged packets apart.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contract/dvb_plugin.h"
#include "devices/sim/synthetic_stream.h"
#include "tests/remote/plugin_module.h"
#include "tests/support/eventually.h"

namespace dvb::e2e {

using namespace std::chrono_literals;

// The transponder that Dev_Sim lists: a satellite one carrying its synthetic stream.
inline constexpr std::uint32_t kFrequencyKHz = 11836000;
inline constexpr std::uint32_t kSymbolRate = 27500;
inline constexpr std::uint16_t kLevel = 77;
inline constexpr std::uint16_t kQuality = 88;
// Fast enough to gather a few thousand packets in a fraction of a second, slow enough that the
// server's queue never needs to drop on an idle machine.
inline constexpr std::int64_t kBitrate = 12'000'000;

using dvb::testing::Eventually;

// The server core of this process with Dev_Sim's satellite tuner.
class SimServer {
 public:
  // Opens the device and starts both listeners on 127.0.0.1, ports chosen by the system.
  static bool Start();
  // Ends the listeners (and with them any link), then closes the device.
  static void Stop();
  static int CommandPort();
  static int DataPort();
  // Packets the server's queue refused since the current stream began.
  static std::uint64_t DroppedPackets();
  // Log texts of the server and of Dev_Sim since the last ClearLog.
  static std::vector<testing::LogLine> Log();
  static void ClearLog();
  // The traffic counters and the log, for a failure message.
  static std::string Describe();
};

// What one packet that reached the application looked like.
struct Received {
  bool whole = false;  // starts with the sync byte
  std::uint16_t pid = 0;
  std::uint8_t cc = 0;
  std::optional<sim::SyntheticMark> mark;  // for the PES PIDs: empty when damaged
};

// The packets of one application callback, gathered from the plug-in's receiving thread.
class PacketLog {
 public:
  void Add(const std::uint8_t* packet);
  void Clear();
  std::size_t Count() const;
  std::vector<Received> Packets() const;
  bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = 10s) const;

 private:
  mutable std::mutex lock_;
  std::vector<Received> packets_;  // guarded by lock_
};

// One viewing application: a copy of Dev_Remote.int pointed at the server, its log and a packet
// callback of its own (a plain function, as the contract wants, so there is one per slot).
class RemoteClient {
 public:
  static constexpr int kSlots = 2;
  explicit RemoteClient(int slot);
  ~RemoteClient();

  // Writes the settings file for the server's current ports.
  void PointAtServer();
  // Enumerates, opens device "0" and installs the packet callback.
  std::int32_t Open();
  std::int32_t Close();
  std::int32_t Tune(std::uint32_t frequencyKHz, std::uint32_t polarity);
  std::int32_t SetPid(std::uint16_t action, std::uint16_t pid);
  std::int32_t Signal(DvbSignalInfo& signal);
  std::int32_t Diseqc(const DvbDiseqcCommand& command);
  std::string DeviceName(std::int32_t& result);
  std::int32_t Control(std::uint32_t command, void* param) {
    return module_.Control(command, param);
  }

  PacketLog& Packets();
  std::vector<testing::LogLine> Log() const;

 private:
  int slot_;
  testing::RemoteModule module_;
};

// A tune request for the transponder, its opaque bytes filled with a pattern that must arrive
// unchanged.
DvbTuneRequest MakeTuneRequest(std::uint32_t frequencyKHz, std::uint32_t polarity);

// What a run of packets says about the stream that produced it.
struct StreamCheck {
  std::size_t packets = 0;
  std::size_t notWhole = 0;         // no sync byte
  std::size_t damaged = 0;          // a packet of a PES PID whose mark or fill is wrong
  std::size_t outOfOrder = 0;       // a mark whose stream number is not above the one before
  std::size_t missing = 0;          // gaps in the per-PID sequence of the PES PIDs
  std::size_t ccBreaks = 0;         // table packets whose continuity counter skips
  std::size_t restarts = 0;         // new streams begun (see CheckStream)
  std::vector<std::uint16_t> pids;  // every PID seen, in increasing order
};
// With restartAllowed, a mark whose stream number falls begins a new stream (a tune makes the
// stream afresh, numbered from 0): the numbering starts again and nothing before it is compared.
// Otherwise a falling number is out of order.
StreamCheck CheckStream(const std::vector<Received>& packets, bool restartAllowed = false);

// Every test starts with the server serving, and stops it afterwards.
class RemoteToCore : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens, tunes the transponder and enables the PIDs given, as a host does: at once.
  void StartStreaming(RemoteClient& client, std::vector<std::uint16_t> pids);

  std::unique_ptr<RemoteClient> client_;
};

}  // namespace dvb::e2e
