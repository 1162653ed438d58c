// The simulated tuner's transponder list, read from its INI file.
//
//   [Settings]                 defaults for every transponder, and the stream of the tuner when
//   Bitrate=8000000            no transponder is listed (then any frequency tunes to it)
//   FullSpeed=0
//   Level=80
//   Quality=90
//   [Transponder1]             sections Transponder1 .. Transponder64; gaps are allowed
//   DeviceType=DVBS            DVBS, DVBC, DVBT, ATSC or 1..4
//   Frequency=12188000         as the tune request carries it: kHz for satellite
//   Polarity=H                 H or V, satellite only; absent: either
//   SymbolRate=27500           reported only
//   File=news.ts               relative to the plug-in's folder, or absolute; absent or empty:
//                              the synthetic stream
//   Bitrate=6000000            bit/s for a file without PCR and for the synthetic stream;
//                              0 is the same as FullSpeed=1
//   FullSpeed=1                packets as fast as the host takes them, ignoring their time
//   Level=70
//   Quality=95
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/dvb_plugin.h"

namespace dvb {
class IniFile;
}

namespace dvb::sim {

inline constexpr int kMaxTransponders = 64;
// A satellite tune request reaches the nearest transponder within this distance; other
// frequencies must match exactly (their unit is the application's).
inline constexpr std::uint32_t kSatelliteToleranceKHz = 5000;

struct Transponder {
  int number = 0;  // N of [TransponderN]; 0 for the tuner-wide synthetic stream
  DvbDeviceType type = DT_DVBS;
  std::uint32_t frequency = 0;
  char polarity = 0;  // 'H', 'V' or 0 for none given
  std::uint32_t symbolRate = 0;
  std::string file;  // full path; empty for the synthetic stream
  std::int64_t bitrate = 0;
  bool fullSpeed = false;
  std::uint16_t level = 0;
  std::uint16_t quality = 0;
};

struct SimConfig {
  std::vector<Transponder> transponders;
  // The stream of any frequency when the list is empty: the synthetic stream with the
  // [Settings] values.
  Transponder anyFrequency;
  // One text per key that was ignored or section that was left out, naming it.
  std::vector<std::string> problems;
};

// "DVBS", "DVBC", "DVBT", "ATSC" (any case) or "1".."4".
std::optional<DvbDeviceType> ParseDeviceType(const std::string& text);

// Reads the list; relative file names are taken from folder (with a trailing separator).
SimConfig ParseSimConfig(const IniFile& ini, const std::string& folder);
// Reads the INI file at path (a missing file gives an empty list) with the files beside it.
SimConfig LoadSimConfig(const std::string& path);

// The transponder that a tune request reaches on a tuner of the given type, or null.
// Satellite: same type, frequency within the tolerance (the nearest wins), and when both the
// request (13 V / 18 H) and the transponder name a polarity, the same one. Other types: same
// type and frequency. With an empty list, every request reaches anyFrequency.
const Transponder* FindTransponder(const SimConfig& config, DvbDeviceType type,
                                   const DvbTuneRequest& request);

}  // namespace dvb::sim
