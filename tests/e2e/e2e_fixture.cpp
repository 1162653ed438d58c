/*
 * Runs the server core and Dev_Remote copies inside one test process and records what reaches each
 * application. SimFolder builds the plug-in folder once, and SimServer::Start points the core's
 * config at it, opens Dev_Sim with ServerLog as its log callback and starts the listeners.
 * RemoteClient then loads Dev_Remote, writes the listeners' ports into its settings and opens with
 * the callbacks of its slot, which fill slotPackets and slotLogs. CheckStream judges the recorded
 * packets afterwards. Start must come before PointAtServer, because the ports are only known once
 * the listeners run.
 */
#include "tests/e2e/e2e_fixture.h"

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "server/core/server_config.h"
#include "server/core/server_control.h"
#include "server/core/server_status.h"

namespace dvb::e2e {
namespace {

using sim::SyntheticLayout;

// The plug-in folder of this test program: a copy of Dev_Sim.int and its transponder list. The
// server never unloads the module, so the folder is only removed when the program ends.
class SimFolder {
 public:
  SimFolder() {
    // mkdtemp replaces the six X's in place; on failure path_ stays empty, and Start then returns
    // false.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/e2e_sim_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern + "/";
    std::filesystem::copy_file(DEV_SIM_PATH, path_ + "Dev_Sim.int");
    // The settings repeat the fixture's constants, so tune and signal checks in the tests compare
    // against exactly these values.
    std::ofstream(path_ + "Dev_Sim.cfg") << "[Settings]\n"
                                         << "Bitrate=" << kBitrate << "\n"
                                         << "Level=" << kLevel << "\n"
                                         << "Quality=" << kQuality << "\n"
                                         << "[Transponder1]\n"
                                         << "DeviceType=DVBS\n"
                                         << "Frequency=" << kFrequencyKHz << "\n"
                                         << "Polarity=H\n"
                                         << "SymbolRate=" << kSymbolRate << "\n";
  }
  ~SimFolder() {
    // The error_code overload keeps the destructor from throwing during program exit.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SimFolder(const SimFolder&) = delete;
  SimFolder& operator=(const SimFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const std::string& SimFolderPath() {
  // Built on the first call and destroyed at program end, so every Start of the process reuses one
  // folder.
  static const SimFolder folder;
  return folder.Path();
}

std::mutex serverLogLock;
std::vector<testing::LogLine> serverLog;  // guarded by serverLogLock

std::int32_t DVB_CALL ServerLog(std::uint32_t code, void* data) {
  // Every notification yields 0; those that are not log messages are ignored.
  if (code != DN_LOG_MESSAGE || data == nullptr) return 0;
  const auto* record = static_cast<const DvbLogRecord*>(data);
  std::lock_guard guard(serverLogLock);
  // A null Text becomes an empty string, since std::string cannot be built from a null pointer.
  serverLog.emplace_back(record->Level, record->Text != nullptr ? record->Text : "");
  return 0;
}

// One packet callback and one log callback per client slot: the contract's callbacks carry no
// context.
std::array<PacketLog, RemoteClient::kSlots> slotPackets;
std::mutex slotLogLock;
std::array<std::vector<testing::LogLine>, RemoteClient::kSlots> slotLogs;  // guarded by slotLogLock

// Slot is a template parameter, so each instantiation is a separate plain function that knows its
// slot without any context argument.
template <int Slot>
void DVB_CALL OnPacket(const std::uint8_t* packet) {
  slotPackets[Slot].Add(packet);
}

template <int Slot>
std::int32_t DVB_CALL OnLog(std::uint32_t code, void* data) {
  if (code != DN_LOG_MESSAGE || data == nullptr) return 0;
  const auto* record = static_cast<const DvbLogRecord*>(data);
  std::lock_guard guard(slotLogLock);
  slotLogs[Slot].emplace_back(record->Level, record->Text != nullptr ? record->Text : "");
  return 0;
}

// The initializers name slots 0 and 1 only, so each slot added to kSlots needs its own
// instantiation here.
constexpr std::array<TsPacketCallback, RemoteClient::kSlots> kPacketCallbacks = {&OnPacket<0>,
                                                                                 &OnPacket<1>};
constexpr std::array<LogCallback, RemoteClient::kSlots> kLogCallbacks = {&OnLog<0>, &OnLog<1>};

bool IsPesPid(std::uint16_t pid) {
  return pid == SyntheticLayout::kVideoPid || pid == SyntheticLayout::kAudioPid;
}

}  // namespace

// ---- SimServer ------------------------------------------------------------------------------

bool SimServer::Start() {
  // Stopping first lets Start be called again after a stop and begin from a closed device with no
  // listeners.
  Stop();
  ServerStatusRecord& status = ServerStatus();
  if (SimFolderPath().empty()) return false;
  status.PluginFolder = SimFolderPath();
  ServerConfig& config = status.Config;
  // Resetting to defaults keeps settings from an earlier start from carrying over.
  config = ServerConfig{};
  config.Int_DeviceLIB = "Dev_Sim.int";
  config.Int_DeviceIID = "SIM-DVBS-1";
  config.Int_DeviceTYP = DT_DVBS;
  config.Srv_BindTo = "127.0.0.1";
  // Port "0" lets the system pick a free port; CommandPort and DataPort report the ports it chose.
  config.Srv_PortCmd = "0";
  config.Srv_PortDat = "0";
  SizeSendQueue();
  if (!OpenConfiguredDevice(&ServerLog)) return false;
  if (!StartListeners()) {
    // A listener failure closes the device again, so a failed Start leaves nothing open.
    CloseConfiguredDevice();
    return false;
  }
  return true;
}

void SimServer::Stop() {
  StopListeners();
  CloseConfiguredDevice();
}

int SimServer::CommandPort() {
  return dvb::CommandPort();
}

int SimServer::DataPort() {
  return dvb::DataPort();
}

std::uint64_t SimServer::DroppedPackets() {
  // Dropped bytes become whole packets: 1880 bytes at 188 per packet give 10.
  return ServerStatus().Traffic.DroppedBytes.load() / kTsPacketSize;
}

std::vector<testing::LogLine> SimServer::Log() {
  std::lock_guard guard(serverLogLock);
  // The log is returned as a copy, so callers can read it while the callback keeps appending.
  return serverLog;
}

void SimServer::ClearLog() {
  std::lock_guard guard(serverLogLock);
  serverLog.clear();
}

std::string SimServer::Describe() {
  const TrafficCounters& traffic = ServerStatus().Traffic;
  std::string text = "server: received " + std::to_string(traffic.RecvBytes.load()) +
                     " bytes, passed " + std::to_string(traffic.PassedBytes.load()) + ", sent " +
                     std::to_string(traffic.SentBytes.load()) + ", dropped " +
                     std::to_string(traffic.DroppedBytes.load()) + "; log:";
  for (const auto& [level, line] : Log()) text += "\n  " + std::to_string(level) + " " + line;
  return text;
}

// ---- PacketLog ------------------------------------------------------------------------------

void PacketLog::Add(const std::uint8_t* packet) {
  Received r;
  // Only the sync byte is checked here; a wrong mark in a PES packet is caught by
  // ReadSyntheticMark instead.
  r.whole = packet[0] == kTsSync;
  r.pid = TsPid(packet);
  r.cc = packet[3] & 0x0F;
  // Marks are read only for the PES PIDs; other PIDs are later judged by their continuity counter.
  if (IsPesPid(r.pid)) r.mark = sim::ReadSyntheticMark(packet);
  // The packet is parsed before the lock is taken, so the receiving thread holds the lock only for
  // the push.
  std::lock_guard guard(lock_);
  packets_.push_back(r);
}

void PacketLog::Clear() {
  std::lock_guard guard(lock_);
  packets_.clear();
}

std::size_t PacketLog::Count() const {
  std::lock_guard guard(lock_);
  return packets_.size();
}

std::vector<Received> PacketLog::Packets() const {
  std::lock_guard guard(lock_);
  return packets_;
}

bool PacketLog::WaitForCount(std::size_t count, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Count() >= count; }, limit);
}

// ---- RemoteClient ---------------------------------------------------------------------------

RemoteClient::RemoteClient(int slot) : slot_(slot) {
  // The slot's globals outlive any client, so whatever an earlier client of this slot left behind
  // is cleared first.
  slotPackets[slot_].Clear();
  {
    std::lock_guard guard(slotLogLock);
    slotLogs[slot_].clear();
  }
  // ADD_FAILURE records a failure without ending the test; the client stays in place with an
  // unloaded module.
  if (!module_.Load()) ADD_FAILURE() << "Dev_Remote.int did not load from " << module_.Folder();
}

RemoteClient::~RemoteClient() {
  module_.Unload();
}

void RemoteClient::PointAtServer() {
  module_.WriteConfig(
      "[Server1]\nDeviceType=DVBS\nDeviceName=E2E tuner\nServerAddr=127.0.0.1\n"
      "ServerPort=" +
      std::to_string(SimServer::CommandPort()) +
      "\nDataTxPort=" + std::to_string(SimServer::DataPort()) + "\n");
}

std::int32_t RemoteClient::Open() {
  // The log callback comes first, so messages raised while enumerating or opening, such as a busy
  // server, reach slotLogs.
  module_.Control(DC_SET_LOG_CALLBACK, reinterpret_cast<void*>(kLogCallbacks[slot_]));
  DvbDeviceList list{};
  if (const std::int32_t r = module_.Control(DC_ENUM_DEVICES, &list); r != DR_OK) return r;
  EXPECT_EQ(list.Count, 1u);
  DvbOpenRequest request{};
  request.DeviceType = DT_DVBS;
  WriteText(request.DeviceId, "0");
  if (const std::int32_t r = module_.Control(DC_OPEN_DEVICE, &request); r != DR_OK) return r;
  // The packet callback is set only after the open succeeds; its result is what Open returns.
  return module_.Control(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(kPacketCallbacks[slot_]));
}

std::int32_t RemoteClient::Close() {
  // The packet callback is cleared before the device is closed.
  module_.Control(DC_SET_TS_CALLBACK, nullptr);
  return module_.Control(DC_CLOSE_DEVICE, nullptr);
}

std::int32_t RemoteClient::Tune(std::uint32_t frequencyKHz, std::uint32_t polarity) {
  DvbTuneRequest request = MakeTuneRequest(frequencyKHz, polarity);
  return module_.Control(DC_TUNE, &request);
}

std::int32_t RemoteClient::SetPid(std::uint16_t action, std::uint16_t pid) {
  DvbPidRequest request{action, pid};
  return module_.Control(DC_SET_PID_FILTER, &request);
}

std::int32_t RemoteClient::Signal(DvbSignalInfo& signal) {
  return module_.Control(DC_GET_SIGNAL, &signal);
}

std::int32_t RemoteClient::Diseqc(const DvbDiseqcCommand& command) {
  // Control takes a non-const pointer, so it is given a copy of the caller's command.
  DvbDiseqcCommand copy = command;
  return module_.Control(DC_SEND_DISEQC, &copy);
}

std::string RemoteClient::DeviceName(std::int32_t& result) {
  char name[128] = {};
  result = module_.Control(DC_GET_DEVICE_NAME, name);
  return ReadText(name);
}

PacketLog& RemoteClient::Packets() {
  return slotPackets[slot_];
}

std::vector<testing::LogLine> RemoteClient::Log() const {
  std::lock_guard guard(slotLogLock);
  return slotLogs[slot_];
}

// ---- checks ---------------------------------------------------------------------------------

DvbTuneRequest MakeTuneRequest(std::uint32_t frequencyKHz, std::uint32_t polarity) {
  DvbTuneRequest request{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(&request);
  // Every byte gets 0xA0 + i (byte 0 is 0xA0, byte 5 is 0xA5), and the named fields are then
  // overwritten. The remaining opaque bytes keep the pattern that the tests compare byte for byte
  // at the server.
  for (std::size_t i = 0; i < sizeof request; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  request.Frequency = frequencyKHz;
  request.SymbolRate = kSymbolRate;
  request.Polarity = polarity;
  request.LnbSelect = 1;
  return request;
}

StreamCheck CheckStream(const std::vector<Received>& packets, bool restartAllowed) {
  StreamCheck check;
  check.packets = packets.size();
  std::set<std::uint16_t> pids;
  std::map<std::uint16_t, std::uint32_t> lastSequence;
  std::map<std::uint16_t, std::uint8_t> lastCc;
  std::optional<std::uint64_t> lastNumber;
  for (const Received& p : packets) {
    // A packet without the sync byte is only counted; its PID is not recorded and its fields are
    // not read.
    if (!p.whole) {
      ++check.notWhole;
      continue;
    }
    pids.insert(p.pid);
    if (!IsPesPid(p.pid)) {
      if (const auto it = lastCc.find(p.pid);
          it != lastCc.end() && ((it->second + 1) & 0x0F) != p.cc) {
        ++check.ccBreaks;
      }
      lastCc[p.pid] = p.cc;
      continue;
    }
    // A PES packet without a readable mark counts as damaged and takes no part in the order
    // checks.
    if (!p.mark) {
      ++check.damaged;
      continue;
    }
    const sim::SyntheticMark& mark = *p.mark;
    // streamPacket is one count across both PES PIDs. An equal number is always out of order; only
    // a strictly lower one can start a new stream.
    if (lastNumber && mark.streamPacket <= *lastNumber) {
      if (restartAllowed && mark.streamPacket < *lastNumber) {
        ++check.restarts;
        lastSequence.clear();
        // A restart drops all per-PID history, including the table counters, so the first packets
        // after it are not compared.
        lastCc.clear();
      } else {
        ++check.outOfOrder;
      }
    }
    // The number is taken even from an out-of-order packet, so the next packet is compared against
    // it.
    lastNumber = mark.streamPacket;
    if (const auto it = lastSequence.find(p.pid); it != lastSequence.end()) {
      if (mark.sequence <= it->second) {
        ++check.outOfOrder;
      } else {
        // Sequence 7 followed by 10 on the same PID counts 2 missing packets.
        check.missing += mark.sequence - it->second - 1;
      }
    }
    lastSequence[p.pid] = mark.sequence;
  }
  // The set yields the PIDs in increasing order.
  check.pids.assign(pids.begin(), pids.end());
  return check;
}

// ---- RemoteToCore ---------------------------------------------------------------------------

void RemoteToCore::SetUp() {
  ASSERT_TRUE(SimServer::Start()) << "the server core did not start Dev_Sim from "
                                  << SimFolderPath();
  ASSERT_GT(SimServer::CommandPort(), 0);
  ASSERT_GT(SimServer::DataPort(), 0);
  SimServer::ClearLog();
  // The fixture's client takes slot 0, leaving slot 1 for a second client in a test.
  client_ = std::make_unique<RemoteClient>(0);
  // This runs after Start, so the settings file gets the ports the system chose.
  client_->PointAtServer();
}

void RemoteToCore::TearDown() {
  // The client is unloaded before the server stops.
  client_.reset();
  SimServer::Stop();
}

void RemoteToCore::StartStreaming(RemoteClient& client, std::vector<std::uint16_t> pids) {
  ASSERT_EQ(client.Open(), DR_OK);
  ASSERT_EQ(client.Tune(kFrequencyKHz, kPolarityHorizontal), DR_OK);
  for (std::uint16_t pid : pids) ASSERT_EQ(client.SetPid(kPidActionAdd, pid), DR_OK);
}

}  // namespace dvb::e2e
