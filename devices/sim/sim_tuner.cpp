/*
 * Implements the plug-in's command interface for the simulated tuner. Control runs each command
 * through Dispatch, which gathers log lines, and calls the log callback only after Dispatch has
 * returned and released lock_. Open loads the INI file and starts the pump. Tune finds the
 * transponder, builds its packet source from a recording or the synthetic stream and hands it to
 * the pump. CloseLocked stops the pump and forgets the device, the tuning and the configuration;
 * commands of an open device return DR_FAILED until Open succeeds.
 */
#include "devices/sim/sim_tuner.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "devices/sim/file_stream.h"
#include "devices/sim/pacer.h"
#include "devices/sim/pcr_reader.h"
#include "devices/sim/synthetic_stream.h"
#include "devices/sim/ts_file.h"

namespace dvb::sim {

namespace {

constexpr char kPrefix[] = "Dev_Sim: ";

std::string FrequencyText(DvbDeviceType type, std::uint32_t frequency) {
  return type == DT_DVBS ? std::to_string(frequency) + " kHz"
                         : "frequency " + std::to_string(frequency);
}

std::string MbitText(std::int64_t bitrate) {
  char text[32];
  // Example: 6000000 bit/s gives "6.00 Mbit/s".
  std::snprintf(text, sizeof text, "%.2f Mbit/s", static_cast<double>(bitrate) / 1e6);
  return text;
}

std::string FileNameOf(const std::string& path) {
  // Only '/' is taken as a separator; a path without one is returned whole.
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the source of a transponder; on failure returns null and says why in error.
std::unique_ptr<PacketSource> MakeSource(const Transponder& t, std::string& what,
                                         std::string& error) {
  // An empty file name means the synthetic stream at the transponder's bit rate and speed.
  if (t.file.empty()) {
    auto synthetic = std::make_unique<SyntheticStream>(t.bitrate, t.fullSpeed);
    what = std::string("synthetic stream \"") + SyntheticLayout::kServiceName + "\" at " +
           MbitText(synthetic->Bitrate());
    return synthetic;
  }
  TsFileLoad load = LoadTsFile(t.file);
  if (!load.ok) {
    error = load.error;
    return nullptr;
  }
  const std::size_t count = load.PacketCount();
  const PcrTrack track = ReadPcrTrack(load.packets.data(), count);
  // The recording's own PCRs pace it when they give a usable schedule; otherwise the packets are
  // spread evenly at the configured bit rate.
  std::optional<Pacer> pacer = Pacer::FromPcr(track, count);
  what = FileNameOf(t.file) + ", " + std::to_string(count) + " packets";
  if (pacer) {
    // FromPcr gives a schedule only when PCRs were found, so track.pid holds a value here.
    what += ", paced by the PCR of PID " + std::to_string(*track.pid) + " at " +
            MbitText(pacer->AverageBitrate());
  } else {
    pacer = Pacer::FromBitrate(count, t.bitrate);
    what += ", no usable PCR, paced at " + MbitText(t.bitrate);
  }
  return std::make_unique<FileStream>(std::move(load.packets), std::move(*pacer), t.fullSpeed);
}

}  // namespace

SimTuner::SimTuner(std::string configPath) : configPath_(std::move(configPath)) {}

SimTuner::~SimTuner() {
  std::lock_guard<std::mutex> guard(lock_);
  CloseLocked();
}

std::int32_t SimTuner::Control(std::uint32_t command, void* param) noexcept {
  LogLines log;
  std::int32_t result = DR_FAILED;
  // Any exception from a command, such as std::system_error from starting the thread, becomes
  // DR_FAILED, and the lines logged before it are still emitted.
  try {
    result = Dispatch(command, param, log);
  } catch (...) {
    result = DR_FAILED;
  }
  Emit(log);
  return result;
}

void SimTuner::Emit(const LogLines& log) const {
  // Loaded once, so one batch goes to a single callback even if the callback is replaced
  // meanwhile.
  const LogCallback callback = logCallback_.load();
  if (callback == nullptr) return;
  for (const auto& [level, text] : log) {
    DvbLogRecord record{level, text.c_str()};
    callback(DN_LOG_MESSAGE, &record);
  }
}

std::int32_t SimTuner::Dispatch(std::uint32_t command, void* param, LogLines& log) {
  switch (command) {
    case DC_GET_PLUGIN_INFO: {
      if (param == nullptr) return DR_NULL_PARAM;
      auto& info = *static_cast<DvbPluginInfo*>(param);
      WriteText(info.Vendor, kSimVendor);
      WriteText(info.WebAddress, "");
      WriteText(info.Description, kSimDescription);
      info.Reserved = 0;
      return DR_OK;
    }
    case DC_ENUM_DEVICES: {
      if (param == nullptr) return DR_NULL_PARAM;
      auto& list = *static_cast<DvbDeviceList*>(param);
      list.Count = 0;
      for (const SimDevice& d : kSimDevices) {
        DvbDeviceEntry& e = list.Entries[list.Count++];
        e.DeviceType = d.type;
        e.Reserved = 0;
        WriteText(e.Name, d.name);
        WriteText(e.DeviceId, d.id);
      }
      return DR_OK;
    }
    case DC_SET_LOG_CALLBACK:
      // Stored atomically because Emit reads it without lock_; a null param turns logging off.
      logCallback_.store(reinterpret_cast<LogCallback>(param));
      return DR_OK;
    case DC_OPEN_DEVICE:
      if (param == nullptr) return DR_NULL_PARAM;
      return Open(*static_cast<const DvbOpenRequest*>(param), log);
    case DC_CLOSE_DEVICE: {
      std::lock_guard<std::mutex> guard(lock_);
      CloseLocked();
      return DR_OK;
    }
    case DC_TUNE:
      if (param == nullptr) return DR_NULL_PARAM;
      return Tune(*static_cast<const DvbTuneRequest*>(param), log);
    case DC_SHOW_CONFIG:
      return DR_UNSUPPORTED;
    default:
      break;
  }

  // The commands of an open device.
  const bool takesNull = command == DC_SET_TS_CALLBACK;
  // Unknown commands are refused before the null check and before taking lock_.
  switch (command) {
    case DC_GET_DEVICE_NAME:
    case DC_SET_PID_FILTER:
    case DC_SET_TS_CALLBACK:
    case DC_GET_SIGNAL:
    case DC_SEND_DISEQC:
    case DC_QUERY_0D:
    case DC_QUERY_0F:
      break;
    default:
      return DR_UNSUPPORTED;
  }
  // Only the TS callback may be set to null, which stops delivery.
  if (param == nullptr && !takesNull) return DR_NULL_PARAM;
  std::lock_guard<std::mutex> guard(lock_);
  // device_ is -1 while no device is open.
  if (device_ < 0) return DR_FAILED;
  switch (command) {
    case DC_GET_DEVICE_NAME:
      // For this command param is taken as a 128-character buffer.
      WriteText(*static_cast<char(*)[128]>(param), kSimDevices[device_].name);
      return DR_OK;
    case DC_SET_PID_FILTER:
      return SetPidFilter(*static_cast<const DvbPidRequest*>(param));
    case DC_SET_TS_CALLBACK:
      pump_.SetCallback(reinterpret_cast<TsPacketCallback>(param));
      return DR_OK;
    case DC_GET_SIGNAL:
      GetSignal(*static_cast<DvbSignalInfo*>(param));
      return DR_OK;
    case DC_SEND_DISEQC: {
      const std::uint8_t length = static_cast<const DvbDiseqcCommand*>(param)->Length;
      // No dish to drive here: only the length of 1 to 7 bytes is checked.
      return length >= 1 && length <= 7 ? DR_OK : DR_BAD_PARAM;
    }
    default: {  // the two queries: no value of their own here
      const std::uint32_t value = 0;
      // memcpy writes the 32-bit zero without relying on param being aligned for uint32_t.
      std::memcpy(param, &value, sizeof value);
      return DR_OK;
    }
  }
}

std::int32_t SimTuner::Open(const DvbOpenRequest& request, LogLines& log) {
  const int type = request.DeviceType;
  // The type is checked before anything is closed, so a bad request leaves an open device as it
  // was.
  if (type < DT_DVBS || type > DT_ATSC) {
    log.emplace_back(kLogError, kPrefix + ("device type " + std::to_string(type)) + " is not 1..4");
    return DR_BAD_PARAM;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Opening closes whatever is open first, so reopening reloads the INI file and restarts the
  // pump.
  CloseLocked();
  const std::string id = ReadText(request.DeviceId);
  int found = -1;
  for (int i = 0; i < static_cast<int>(std::size(kSimDevices)); ++i) {
    // A device is found only when both its type and its id match the request.
    if (kSimDevices[i].type == type && id == kSimDevices[i].id) found = i;
  }
  if (found < 0) {
    log.emplace_back(kLogError, kPrefix + std::string("no ") + std::string(DeviceTypeText(type)) +
                                    " device with id \"" + id + "\"");
    return DR_FAILED;
  }
  // The INI file is read on every open, so edits take effect at the next Open.
  config_ = LoadSimConfig(configPath_);
  for (const std::string& problem : config_.problems) {
    log.emplace_back(kLogError, kPrefix + problem);
  }
  // device_ is set only after Start returns, so a Start that throws leaves the tuner closed.
  pump_.Start();
  device_ = found;
  const std::size_t n = config_.transponders.size();
  log.emplace_back(kLogInfo, kPrefix + std::string("opened ") + kSimDevices[found].name + "; " +
                                 (n == 0 ? std::string("no transponder listed, every frequency "
                                                       "tunes to the synthetic stream")
                                         : std::to_string(n) + " transponder(s) listed"));
  return DR_OK;
}

void SimTuner::CloseLocked() {
  pump_.Stop();
  // Stop has already dropped the source and the callback; clearing the filter means the next open
  // starts with no PID selected.
  pump_.Filter().Clear();
  device_ = -1;
  tuned_.reset();
  config_ = SimConfig{};
}

std::int32_t SimTuner::Tune(const DvbTuneRequest& request, LogLines& log) {
  std::lock_guard<std::mutex> guard(lock_);
  if (device_ < 0) return DR_FAILED;
  const SimDevice& device = kSimDevices[device_];
  // Losing the old transponder comes first, as on a real tuner; its memory goes before the next
  // recording is read.
  pump_.SetSource(nullptr);
  tuned_.reset();
  // t points into config_, which stays unchanged until it is copied into tuned_ below.
  const Transponder* t = FindTransponder(config_, device.type, request);
  if (t == nullptr) {
    log.emplace_back(kLogError, kPrefix + std::string("no transponder at ") +
                                    FrequencyText(device.type, request.Frequency) + " on the " +
                                    device.name);
    return DR_FAILED;
  }
  std::string what;
  std::string error;
  std::unique_ptr<PacketSource> source = MakeSource(*t, what, error);
  // On failure the pump has no source and tuned_ is empty, so the signal reads zero until a tune
  // succeeds.
  if (!source) {
    log.emplace_back(kLogError, kPrefix + error);
    return DR_FAILED;
  }
  if (t->fullSpeed) what += ", full speed";
  pump_.SetSource(std::move(source));
  tuned_ = *t;
  log.emplace_back(kLogInfo, kPrefix + std::string("tuned ") +
                                 FrequencyText(device.type, request.Frequency) + ": " + what);
  return DR_OK;
}

std::int32_t SimTuner::SetPidFilter(const DvbPidRequest& request) {
  // kPidAll (8192) is the flag that passes every PID.
  if (request.Pid > kPidAll) return DR_BAD_PARAM;
  if (request.Action != kPidActionAdd && request.Action != kPidActionRemove) return DR_BAD_PARAM;
  pump_.Filter().Set(request.Pid, request.Action == kPidActionAdd);
  return DR_OK;
}

void SimTuner::GetSignal(DvbSignalInfo& signal) {
  // Level and quality are zero while nothing is tuned.
  signal.Level = tuned_ ? tuned_->level : 0;
  signal.Quality = tuned_ ? tuned_->quality : 0;
  std::memset(signal.Opaque, 0, sizeof signal.Opaque);
}

}  // namespace dvb::sim
