// Dev_Test.int: a device plug-in for tests. It keeps to the contract and lets the tests script
// and watch it through the second export, DvbTestControl.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "contract/dvb_plugin.h"
#include "tests/test_plugin/test_plugin_control.h"

namespace dvbtest {
namespace {

using namespace dvb;
using Clock = std::chrono::steady_clock;

// Size of the record a command takes, 0 for none.
std::size_t RecordSize(std::uint32_t command) {
  // These sizes decide both how many bytes Control copies into the call record and whether a null
  // param is refused. A command answered 0 here accepts null and records no bytes: close, the two
  // callback setters, DC_SHOW_CONFIG and unknown codes. DC_GET_DEVICE_NAME's record is a 128-char
  // buffer.
  switch (command) {
    case DC_GET_PLUGIN_INFO:
      return sizeof(DvbPluginInfo);
    case DC_ENUM_DEVICES:
      return sizeof(DvbDeviceList);
    case DC_OPEN_DEVICE:
      return sizeof(DvbOpenRequest);
    case DC_GET_DEVICE_NAME:
      return 128;
    case DC_SET_PID_FILTER:
      return sizeof(DvbPidRequest);
    case DC_TUNE:
      return sizeof(DvbTuneRequest);
    case DC_GET_SIGNAL:
      return sizeof(DvbSignalInfo);
    case DC_SEND_DISEQC:
      return sizeof(DvbDiseqcCommand);
    case DC_QUERY_0D:
    case DC_QUERY_0F:
      return 4;
    default:
      return 0;
  }
}

// These are commands whose record the plug-in fills rather than reads. They go to WriteOut, where
// the command's OutScript can replace or suppress the default contents.
bool IsOutCommand(std::uint32_t command) {
  switch (command) {
    case DC_GET_PLUGIN_INFO:
    case DC_ENUM_DEVICES:
    case DC_GET_DEVICE_NAME:
    case DC_GET_SIGNAL:
    case DC_QUERY_0D:
    case DC_QUERY_0F:
      return true;
    default:
      return false;
  }
}

// Per-command override of an out-record. writeNothing leaves the caller's record as it was;
// useBytes copies bytes in place of the default contents. Both false means the built-in answers.
struct OutScript {
  bool writeNothing = false;
  bool useBytes = false;
  std::vector<std::uint8_t> bytes;
};

// The one plug-in object behind both exports. lock_ guards the call record, scripts and device
// state. packetLock_ guards the packet callback. emitterLock_, with stopLock_ for the stop flag,
// guards the packet thread.
class TestPlugin final : public TestPluginControl {
 public:
  // Joins the packet thread so that it does not keep running on a destroyed object.
  ~TestPlugin() { StopEmitter(); }

  std::int32_t Control(std::uint32_t command, void* param);

  void Reset() override;
  std::vector<TestCall> Calls() override {
    std::lock_guard guard(lock_);
    return calls_;
  }
  std::vector<std::uint32_t> Commands() override;
  void ClearCalls() override {
    std::lock_guard guard(lock_);
    calls_.clear();
  }
  void SetResult(std::uint32_t command, std::int32_t result) override {
    std::lock_guard guard(lock_);
    results_[command] = result;
  }
  void SetThrow(std::uint32_t command, bool doThrow) override {
    std::lock_guard guard(lock_);
    if (doThrow) {
      throws_.insert(command);
    } else {
      throws_.erase(command);
    }
  }
  void SetOutBytes(std::uint32_t command, const std::vector<std::uint8_t>& bytes) override {
    std::lock_guard guard(lock_);
    out_[command] = OutScript{false, true, bytes};
  }
  void SetWriteNothing(std::uint32_t command) override {
    std::lock_guard guard(lock_);
    out_[command] = OutScript{true, false, {}};
  }
  void StartEmission(const TestEmission& emission) override;
  void StopEmission() override;
  std::uint64_t PacketsDelivered() override { return delivered_.load(std::memory_order_acquire); }
  bool IsDeviceOpen() override {
    std::lock_guard guard(lock_);
    return deviceOpen_;
  }
  LogCallback CurrentLogCallback() override { return log_.load(std::memory_order_acquire); }
  TsPacketCallback CurrentPacketCallback() override {
    std::lock_guard guard(packetLock_);
    return packetCallback_;
  }
  void Log(std::int32_t level, const std::string& text) override;

 private:
  void WriteOut(std::uint32_t command, void* param, const OutScript& script);
  void SetPacketCallback(TsPacketCallback callback) {
    std::lock_guard guard(packetLock_);
    packetCallback_ = callback;
  }
  // Starts the packet thread when a device is open and an emission is set. Needs emitterLock_.
  void StartEmitterLocked();
  void StopEmitter();
  void Emit(TestEmission emission);

  std::mutex lock_;
  std::vector<TestCall> calls_;                    // guarded by lock_
  std::map<std::uint32_t, std::int32_t> results_;  // guarded by lock_
  std::set<std::uint32_t> throws_;                 // guarded by lock_
  std::map<std::uint32_t, OutScript> out_;         // guarded by lock_
  bool deviceOpen_ = false;                        // guarded by lock_
  std::string deviceId_;                           // guarded by lock_

  // Kept atomic rather than under lock_, so Log can read it from any thread without taking a lock.
  std::atomic<LogCallback> log_{nullptr};

  // Held around every packet callback call and around each change of the callback, so that
  // once DC_SET_TS_CALLBACK returns no call of the previous callback is running or begins.
  std::mutex packetLock_;
  TsPacketCallback packetCallback_ = nullptr;  // guarded by packetLock_

  // Serialises starting and stopping the packet thread; never held by the packet thread.
  std::mutex emitterLock_;
  bool emissionSet_ = false;  // guarded by emitterLock_
  TestEmission emission_;     // guarded by emitterLock_
  std::thread emitter_;       // guarded by emitterLock_
  // stopLock_ and stopRequested_ let StopEmitter wake the packet thread out of any wait at once,
  // instead of waiting for the wait's timeout.
  std::mutex stopLock_;
  std::condition_variable stopRequested_;
  bool stopEmitter_ = false;  // guarded by stopLock_
  // Counts only packets a callback actually received; Emit also reads it as the number of the next
  // packet.
  std::atomic<std::uint64_t> delivered_{0};
};

// A function-local static, created on first use and shared by DvbDeviceControl and DvbTestControl,
// so tests steer the very instance the host calls.
TestPlugin& Instance() {
  static TestPlugin plugin;
  return plugin;
}

// Records the call, reads the scripts under one lock, then answers. A scripted result replaces the
// computed one on return, but the command's side effects still run. The exception is an open whose
// forced result is not DR_OK: it leaves the device closed.
std::int32_t TestPlugin::Control(std::uint32_t command, void* param) {
  const std::size_t size = RecordSize(command);
  TestCall call;
  call.command = command;
  call.param = param;
  call.thread = std::this_thread::get_id();
  // The bytes are copied now, so a later change by the caller to its record does not alter the
  // recorded call. Null or sizeless commands keep bytes empty.
  if (param != nullptr && size > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(param);
    call.bytes.assign(bytes, bytes + size);
  }
  bool doThrow = false;
  bool forced = false;
  std::int32_t forcedResult = DR_OK;
  OutScript script;
  {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
    doThrow = throws_.count(command) > 0;
    if (const auto it = results_.find(command); it != results_.end()) {
      forced = true;
      forcedResult = it->second;
    }
    if (const auto it = out_.find(command); it != out_.end()) script = it->second;
  }
  // Thrown after recording and outside lock_, so Calls still shows the command and no lock stays
  // held.
  if (doThrow) throw std::runtime_error("Dev_Test: scripted fault");

  std::int32_t result = DR_OK;
  // A missing record is refused before any out-script runs, so SetOutBytes and SetWriteNothing
  // never write through null. A scripted result still wins at the return.
  if (size > 0 && param == nullptr) {
    result = DR_NULL_PARAM;
  } else if (IsOutCommand(command)) {
    WriteOut(command, param, script);
  } else {
    switch (command) {
      case DC_SET_LOG_CALLBACK:
        // The pointer itself is the callback. A null param is allowed, since this command takes no
        // record, and it drops the callback.
        log_.store(reinterpret_cast<LogCallback>(param), std::memory_order_release);
        break;
      case DC_OPEN_DEVICE: {
        const auto* request = static_cast<const DvbOpenRequest*>(param);
        // The range check comes first, so a bad type never opens the device, whatever result is
        // scripted. For example, type 5 answers DR_BAD_PARAM unless a result is forced.
        if (request->DeviceType < DT_DVBS || request->DeviceType > DT_ATSC) {
          result = DR_BAD_PARAM;
        } else if (!forced || forcedResult == DR_OK) {
          {
            std::lock_guard guard(lock_);
            deviceOpen_ = true;
            deviceId_ = ReadText(request->DeviceId);
          }
          // lock_ is released before emitterLock_ is taken, because StartEmitterLocked takes lock_
          // again through IsDeviceOpen. An emission set before the open starts here.
          std::lock_guard guard(emitterLock_);
          StartEmitterLocked();
        }
        break;
      }
      case DC_CLOSE_DEVICE:
        // The thread is joined before the callback is dropped, so no packet reaches the old
        // callback or is counted after close returns.
        StopEmitter();
        SetPacketCallback(nullptr);
        {
          std::lock_guard guard(lock_);
          deviceOpen_ = false;
        }
        break;
      case DC_SET_TS_CALLBACK:
        SetPacketCallback(reinterpret_cast<TsPacketCallback>(param));
        break;
      case DC_SET_PID_FILTER:
      case DC_TUNE:
      case DC_SEND_DISEQC:
        break;
      default:
        result = DR_UNSUPPORTED;  // DC_SHOW_CONFIG and every unassigned code
    }
  }
  return forced ? forcedResult : result;
}

// The out-record gets, in this order of precedence: nothing, the scripted bytes, or the command's
// default contents.
void TestPlugin::WriteOut(std::uint32_t command, void* param, const OutScript& script) {
  if (script.writeNothing) return;
  const std::size_t size = RecordSize(command);
  if (script.useBytes) {
    // Copies at most the record's size. A shorter script leaves the rest of the caller's record as
    // it was; for example, 3 bytes into DvbSignalInfo touch only its first 3 bytes.
    std::memcpy(param, script.bytes.data(), std::min(size, script.bytes.size()));
    return;
  }
  switch (command) {
    case DC_GET_PLUGIN_INFO: {
      auto* info = static_cast<DvbPluginInfo*>(param);
      WriteText(info->Vendor, "Test Vendor");
      WriteText(info->WebAddress, "test.invalid");
      WriteText(info->Description, "Test device family");
      info->Reserved = 0;
      break;
    }
    case DC_ENUM_DEVICES: {
      auto* list = static_cast<DvbDeviceList*>(param);
      list->Count = 2;
      // Only the first two entries are written; the rest of the caller's list keeps what it held.
      list->Entries[0] = {DT_DVBS, 0, {}, {}};
      WriteText(list->Entries[0].Name, "Test satellite");
      WriteText(list->Entries[0].DeviceId, "test-s");
      list->Entries[1] = {DT_DVBC, 0, {}, {}};
      WriteText(list->Entries[1].Name, "Test cable");
      WriteText(list->Entries[1].DeviceId, "test-c");
      break;
    }
    case DC_GET_DEVICE_NAME: {
      std::string id;
      {
        std::lock_guard guard(lock_);
        // Read under lock_, so a concurrent open cannot change the string mid-read. Before any
        // open the id is empty and the name is just the prefix.
        id = deviceId_;
      }
      WriteText(*static_cast<char(*)[128]>(param), "Test Device " + id);
      break;
    }
    case DC_GET_SIGNAL: {
      const DvbSignalInfo signal{80, 90, {1, 2, 3, 4}};
      std::memcpy(param, &signal, sizeof signal);
      break;
    }
    case DC_QUERY_0D:
    case DC_QUERY_0F: {
      const std::uint32_t value = command == DC_QUERY_0D ? 0x0D0D0D0Du : 0x0F0F0F0Fu;
      std::memcpy(param, &value, sizeof value);
      break;
    }
    default:
      break;
  }
}

// emissionSet_ is cleared before StopEmitter, so a racing open cannot restart the thread with the
// old emission. Then the thread is joined, both callbacks and the packet count are dropped, and
// scripts and device state are cleared last under lock_.
void TestPlugin::Reset() {
  {
    std::lock_guard guard(emitterLock_);
    emissionSet_ = false;
  }
  StopEmitter();
  SetPacketCallback(nullptr);
  log_.store(nullptr, std::memory_order_release);
  delivered_.store(0, std::memory_order_release);
  std::lock_guard guard(lock_);
  calls_.clear();
  results_.clear();
  throws_.clear();
  out_.clear();
  deviceOpen_ = false;
  deviceId_.clear();
}

std::vector<std::uint32_t> TestPlugin::Commands() {
  std::lock_guard guard(lock_);
  std::vector<std::uint32_t> commands;
  for (const TestCall& call : calls_) commands.push_back(call.command);
  return commands;
}

void TestPlugin::Log(std::int32_t level, const std::string& text) {
  const LogCallback callback = log_.load(std::memory_order_acquire);
  if (callback == nullptr) return;
  DvbLogRecord record{level, text.c_str()};
  callback(DN_LOG_MESSAGE, &record);
}

// Any running thread is stopped first, so the new settings take effect at once. The thread starts
// now only if a device is open; otherwise the next DC_OPEN_DEVICE starts it. delivered_ is not
// reset, so packet numbers continue from the previous emission.
void TestPlugin::StartEmission(const TestEmission& emission) {
  StopEmitter();
  std::lock_guard guard(emitterLock_);
  emission_ = emission;
  emissionSet_ = true;
  StartEmitterLocked();
}

// Clearing emissionSet_ first keeps a later open from starting a thread.
void TestPlugin::StopEmission() {
  {
    std::lock_guard guard(emitterLock_);
    emissionSet_ = false;
  }
  StopEmitter();
}

// Does nothing when no emission is set, a thread already runs, or no device is open. The stop flag
// is cleared before the thread starts, and the thread gets its own copy of emission_.
void TestPlugin::StartEmitterLocked() {
  if (!emissionSet_ || emitter_.joinable() || !IsDeviceOpen()) return;
  {
    std::lock_guard guard(stopLock_);
    stopEmitter_ = false;
  }
  emitter_ = std::thread(&TestPlugin::Emit, this, emission_);
}

// Joining while holding emitterLock_ cannot deadlock, because Emit never takes it. The flag is set
// under stopLock_ before the notify, so the waiting thread cannot miss it.
void TestPlugin::StopEmitter() {
  std::lock_guard guard(emitterLock_);
  if (!emitter_.joinable()) return;
  {
    std::lock_guard stopGuard(stopLock_);
    stopEmitter_ = true;
  }
  stopRequested_.notify_all();
  emitter_.join();
}

// Builds one packet per turn and hands it to the callback under packetLock_. Count, continuity and
// PID advance only when a callback took the packet, so a packet nobody received is rebuilt
// identically on the next turn.
void TestPlugin::Emit(TestEmission emission) {
  // With no PIDs given, 0x100 is used.
  if (emission.pids.empty()) emission.pids.push_back(0x100);
  // One counter per 13-bit PID, so 8192 entries. It is stored as a byte and masked to 4 bits when
  // written.
  std::array<std::uint8_t, 8192> continuity{};
  // For example, 200 per second gives a period of 5,000,000 ns; 0 means no pacing.
  const auto period = emission.packetsPerSecond > 0
                          ? std::chrono::nanoseconds(1'000'000'000LL / emission.packetsPerSecond)
                          : std::chrono::nanoseconds(0);
  std::size_t nextPid = 0;
  auto due = Clock::now();
  // Waits until the given time; false when asked to stop.
  const auto waitUntil = [this](Clock::time_point when) {
    std::unique_lock lock(stopLock_);
    return !stopRequested_.wait_until(lock, when, [this] { return stopEmitter_; });
  };
  for (;;) {
    {
      std::lock_guard guard(stopLock_);
      if (stopEmitter_) return;
    }
    const std::uint64_t number = delivered_.load(std::memory_order_relaxed);
    if (emission.maxPackets != 0 && number >= emission.maxPackets) {
      // At the maximum the thread parks in hour-long waits and wakes only to stop.
      if (!waitUntil(Clock::now() + std::chrono::hours(1))) return;
      continue;
    }
    const std::uint16_t pid = emission.pids[nextPid] & 0x1FFF;
    std::array<std::uint8_t, kTsPacketSize> packet;
    packet.fill(0xFF);
    const bool badSync = emission.badSyncEvery > 0 &&
                         (number + 1) % static_cast<std::uint64_t>(emission.badSyncEvery) == 0;
    packet[0] = badSync ? 0x00 : kTsSync;
    packet[1] = static_cast<std::uint8_t>(pid >> 8);
    packet[2] = static_cast<std::uint8_t>(pid & 0xFF);
    // 0x10 marks the packet as payload only; the low nibble is this PID's continuity counter.
    packet[3] = static_cast<std::uint8_t>(0x10 | (continuity[pid] & 0x0F));
    // The running number goes least significant byte first into bytes 4..11, as TestPacketNumber
    // reads it.
    for (int i = 0; i < 8; ++i) packet[4 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    bool handed = false;
    {
      std::lock_guard guard(packetLock_);
      if (packetCallback_ != nullptr) {
        packetCallback_(packet.data());
        handed = true;
      }
    }
    if (!handed) {
      // Nobody takes packets: idle until a callback is set.
      if (!waitUntil(Clock::now() + std::chrono::milliseconds(1))) return;
      due = Clock::now();
      continue;
    }
    delivered_.fetch_add(1, std::memory_order_acq_rel);
    continuity[pid] = static_cast<std::uint8_t>(continuity[pid] + 1);
    nextPid = (nextPid + 1) % emission.pids.size();
    if (period.count() > 0) {
      due += period;
      const auto now = Clock::now();
      if (now - due > std::chrono::seconds(1)) due = now;  // fell far behind: do not race
      // When the due time is already past, the next packet goes at once, catching up on lags under
      // a second.
      if (due > now && !waitUntil(due)) return;
    }
  }
}

}  // namespace
}  // namespace dvbtest

// Every contract call goes to the single instance.
DVB_EXPORT std::int32_t DVB_CALL DvbDeviceControl(std::uint32_t Command, void* Param) {
  return dvbtest::Instance().Control(Command, Param);
}

DVB_EXPORT dvbtest::TestPluginControl* DvbTestControl() {
  return &dvbtest::Instance();
}
