// Dev_Feed.int: the benchmarks' feeder tuner. One satellite device ("FEED-1") that, once tuned,
// hands its host a steady stream of stamped packets (feed_packet.h) on four PIDs at the bit rate
// of its settings file (the module's path with ".cfg", [Settings] Bitrate, default 55000000;
// 0 for as fast as the host takes them).
//
// Paced packets go out in a burst every millisecond, each stamped just before its callback, so
// the stamp is the moment the host got it. At full speed they go out in bursts of 256 with no
// pause, the lock let go between bursts so that control calls get their turn. PIDs not added with
// DC_SET_PID_FILTER (8192: all) are left out; their sequence numbers are used all the same, so a
// gap means a lost packet only when every PID is on.
//
// Locks: lock_ guards the callback, the tuning and the thread's run state; the thread holds it
// for each burst, so once DC_SET_TS_CALLBACK has returned the old callback is not called again.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bench/e2e/feed_packet.h"
#include "contract/dvb_plugin.h"
#include "platform/ini_file.h"
#include "platform/module_path.h"

namespace {

using namespace dvb;
using Clock = std::chrono::steady_clock;

const int kModuleAnchor = 0;
constexpr char kDeviceId[] = "FEED-1";
constexpr char kDeviceName[] = "Feed tuner";
constexpr std::int64_t kDefaultBitrate = 55'000'000;
constexpr std::uint64_t kFullSpeedBurst = 256;

class Feeder {
 public:
  ~Feeder() { Close(); }

  std::int32_t Open(const DvbOpenRequest& request) {
    if (request.DeviceType < 1 || request.DeviceType > 4) return DR_BAD_PARAM;
    if (request.DeviceType != DT_DVBS || ReadText(request.DeviceId) != kDeviceId) return DR_FAILED;
    Close();
    IniFile ini;
    ini.Load(ReplaceExtension(ModulePathOf(&kModuleAnchor), ".cfg"));
    const long long bitrate = ini.GetInteger("Settings", "Bitrate", kDefaultBitrate);
    std::lock_guard guard(lock_);
    fullSpeed_ = bitrate <= 0;
    packetsPerSecond_ = static_cast<double>(bitrate) / (8.0 * 188);
    stopping_ = false;
    tuned_ = false;
    thread_ = std::thread([this] { Run(); });
    return DR_OK;
  }

  void Close() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      callback_ = nullptr;
      tuned_ = false;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& flag : pids_) flag.store(false, std::memory_order_relaxed);
  }

  bool IsOpen() const { return thread_.joinable(); }

  void SetCallback(TsPacketCallback callback) {
    {
      std::lock_guard guard(lock_);
      callback_ = callback;
      restart_ = true;
    }
    changed_.notify_all();
  }

  void Tune() {
    {
      std::lock_guard guard(lock_);
      tuned_ = true;
      restart_ = true;
    }
    changed_.notify_all();
  }

  void SetPid(std::uint16_t pid, bool on) { pids_[pid].store(on, std::memory_order_relaxed); }

 private:
  bool Passes(std::uint16_t pid) const {
    return pids_[kPidAll].load(std::memory_order_relaxed) ||
           pids_[pid].load(std::memory_order_relaxed);
  }

  void Run() {
    std::array<unsigned, feed::kFeedPidCount> cc{};
    std::uint64_t sequence = 0;
    std::uint8_t packet[kTsPacketSize];
    Clock::time_point start;
    std::uint64_t sentSinceStart = 0;
    std::unique_lock lock(lock_);
    while (!stopping_) {
      if (callback_ == nullptr || !tuned_) {
        changed_.wait(lock);
        continue;
      }
      if (restart_) {
        restart_ = false;
        start = Clock::now();
        sentSinceStart = 0;
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = fullSpeed_ ? sentSinceStart + kFullSpeedBurst
                                  : static_cast<std::uint64_t>(elapsed * packetsPerSecond_);
      for (; sentSinceStart < due; ++sentSinceStart, ++sequence) {
        const int which = static_cast<int>(sequence % feed::kFeedPidCount);
        const std::uint16_t pid = feed::kFeedPids[which];
        if (!Passes(pid)) continue;
        feed::WriteFeedPacket(packet, pid, cc[static_cast<std::size_t>(which)]++, sequence);
        feed::Stamp(packet, feed::MonotonicNs());
        callback_(packet);
      }
      if (fullSpeed_) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      } else {
        changed_.wait_until(lock, Clock::now() + std::chrono::milliseconds(1));
      }
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  TsPacketCallback callback_ = nullptr;  // guarded by lock_
  bool tuned_ = false;                   // guarded by lock_
  bool stopping_ = false;                // guarded by lock_
  bool restart_ = false;                 // guarded by lock_: pace from now on
  double packetsPerSecond_ = 0;          // guarded by lock_
  bool fullSpeed_ = false;               // guarded by lock_
  std::thread thread_;                   // open and close only
  // atomic: written by DC_SET_PID_FILTER, read by the thread.
  std::array<std::atomic<bool>, kPidAll + 1> pids_{};
};

// Open, close and tune come from the host's threads; they take this lock so that an open and a
// close never overlap.
std::mutex controlLock;
std::atomic<LogCallback> logCallback{nullptr};

Feeder& TheFeeder() {
  static Feeder feeder;
  return feeder;
}

std::int32_t Control(std::uint32_t command, void* param) {
  switch (command) {
    case DC_SET_LOG_CALLBACK:
      logCallback.store(reinterpret_cast<LogCallback>(param));
      return DR_OK;
    case DC_CLOSE_DEVICE: {
      std::lock_guard guard(controlLock);
      TheFeeder().Close();
      return DR_OK;
    }
    case DC_SET_TS_CALLBACK:
      TheFeeder().SetCallback(reinterpret_cast<TsPacketCallback>(param));
      return DR_OK;
    case DC_SHOW_CONFIG:
      return DR_UNSUPPORTED;
    case DC_GET_PLUGIN_INFO:
    case DC_ENUM_DEVICES:
    case DC_OPEN_DEVICE:
    case DC_GET_DEVICE_NAME:
    case DC_SET_PID_FILTER:
    case DC_TUNE:
    case DC_GET_SIGNAL:
    case DC_SEND_DISEQC:
    case DC_QUERY_0D:
    case DC_QUERY_0F:
      break;
    default:
      return DR_UNSUPPORTED;
  }
  if (param == nullptr) return DR_NULL_PARAM;
  switch (command) {
    case DC_GET_PLUGIN_INFO: {
      auto& info = *static_cast<DvbPluginInfo*>(param);
      WriteText(info.Vendor, "DvbDeviceShare");
      WriteText(info.WebAddress, "");
      WriteText(info.Description, "Stamped packets for latency benchmarks");
      info.Reserved = 0;
      return DR_OK;
    }
    case DC_ENUM_DEVICES: {
      auto& list = *static_cast<DvbDeviceList*>(param);
      list.Count = 1;
      list.Entries[0].DeviceType = DT_DVBS;
      list.Entries[0].Reserved = 0;
      WriteText(list.Entries[0].Name, kDeviceName);
      WriteText(list.Entries[0].DeviceId, kDeviceId);
      return DR_OK;
    }
    case DC_OPEN_DEVICE: {
      std::lock_guard guard(controlLock);
      return TheFeeder().Open(*static_cast<const DvbOpenRequest*>(param));
    }
    default:
      break;
  }
  std::lock_guard guard(controlLock);
  if (!TheFeeder().IsOpen()) return DR_FAILED;
  switch (command) {
    case DC_GET_DEVICE_NAME:
      WriteText(*static_cast<char(*)[128]>(param), kDeviceName);
      return DR_OK;
    case DC_SET_PID_FILTER: {
      const auto& request = *static_cast<const DvbPidRequest*>(param);
      if (request.Pid > kPidAll) return DR_BAD_PARAM;
      if (request.Action != kPidActionAdd && request.Action != kPidActionRemove)
        return DR_BAD_PARAM;
      TheFeeder().SetPid(request.Pid, request.Action == kPidActionAdd);
      return DR_OK;
    }
    case DC_TUNE:
      TheFeeder().Tune();
      return DR_OK;
    case DC_GET_SIGNAL: {
      auto& signal = *static_cast<DvbSignalInfo*>(param);
      signal.Level = 90;
      signal.Quality = 95;
      std::memset(signal.Opaque, 0, sizeof signal.Opaque);
      return DR_OK;
    }
    case DC_SEND_DISEQC: {
      const std::uint8_t length = static_cast<const DvbDiseqcCommand*>(param)->Length;
      return length >= 1 && length <= 7 ? DR_OK : DR_BAD_PARAM;
    }
    default: {
      const std::uint32_t value = 0;
      std::memcpy(param, &value, sizeof value);
      return DR_OK;
    }
  }
}

}  // namespace

DVB_EXPORT std::int32_t DVB_CALL DvbDeviceControl(std::uint32_t Command, void* Param) {
  try {
    return Control(Command, Param);
  } catch (...) {
    return DR_FAILED;
  }
}
