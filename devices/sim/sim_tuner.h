// The simulated tuner behind DvbDeviceControl: two devices (one satellite, one cable) whose
// transponders are the recordings listed in the plug-in's INI file, or a synthetic stream.
//
// How it answers where a hardware driver would have a choice:
// - Opening while a device is open closes that one first. The INI file is read at each open.
// - Device commands before an open answer DR_FAILED; DC_SHOW_CONFIG answers DR_UNSUPPORTED
//   whether open or not (there is no settings window); the two queries write 0.
// - A tune first drops the current transponder, as a tuner loses its lock: a tune that fails
//   leaves nothing streaming and the signal at 0/0. The recording is read at each tune.
// - Removing PID 8192 withdraws "all PIDs" only; PIDs added one by one stay. A close forgets the
//   PIDs and the packet callback.
//
// Commands may arrive from several threads at once. lock_ serialises the commands that read or
// change the open device and the tuning; the commands that need no device (plug-in info, device
// list, log callback) take no lock. Log texts collected under lock_ go to the host's log
// callback after it is released, so a host that logs into a thread busy calling us cannot
// deadlock. The packet thread (PacketPump) belongs to the open device: started by the open,
// joined by the close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/dvb_plugin.h"
#include "devices/sim/packet_pump.h"
#include "devices/sim/sim_config.h"

namespace dvb::sim {

struct SimDevice {
  DvbDeviceType type;
  const char* name;
  const char* id;
};

// The devices DC_ENUM_DEVICES lists, in order.
inline constexpr SimDevice kSimDevices[] = {
    {DT_DVBS, "Sim DVB-S tuner", "SIM-DVBS-1"},
    {DT_DVBC, "Sim DVB-C tuner", "SIM-DVBC-1"},
};

inline constexpr char kSimVendor[] = "DvbDeviceShare";
inline constexpr char kSimDescription[] = "Simulated tuner playing transport-stream files";

class SimTuner {
 public:
  // configPath: the INI file, read at every open.
  explicit SimTuner(std::string configPath);
  ~SimTuner();
  SimTuner(const SimTuner&) = delete;
  SimTuner& operator=(const SimTuner&) = delete;

  // One command of the plug-in contract; never throws.
  std::int32_t Control(std::uint32_t command, void* param) noexcept;

 private:
  using LogLines = std::vector<std::pair<std::int32_t, std::string>>;

  std::int32_t Dispatch(std::uint32_t command, void* param, LogLines& log);
  std::int32_t Open(const DvbOpenRequest& request, LogLines& log);
  void CloseLocked();
  std::int32_t Tune(const DvbTuneRequest& request, LogLines& log);
  std::int32_t SetPidFilter(const DvbPidRequest& request);
  void GetSignal(DvbSignalInfo& signal);
  void Emit(const LogLines& log) const;

  const std::string configPath_;
  std::atomic<LogCallback> logCallback_{nullptr};  // atomic: set by any thread, read anywhere

  std::mutex lock_;
  int device_ = -1;                   // guarded by lock_: index into kSimDevices, -1 when closed
  SimConfig config_;                  // guarded by lock_: read at the open
  std::optional<Transponder> tuned_;  // guarded by lock_
  PacketPump pump_;                   // Start/Stop/SetSource under lock_; the rest is its own
};

}  // namespace dvb::sim
