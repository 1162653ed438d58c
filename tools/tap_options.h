// The command line of dvbtap, a host that loads any device plug-in by path, opens one of its
// devices, tunes it and records the packets it delivers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/dvb_plugin.h"

namespace dvb::tap {

struct TapOptions {
  std::string plugin;                 // --plugin PATH
  bool list = false;                  // --list
  bool help = false;                  // --help
  std::optional<std::string> device;  // --device ID
  std::optional<std::uint16_t> type;  // --type
  std::optional<std::uint32_t> freq;  // --freq
  std::optional<std::uint32_t> pol;   // --pol: 18 (h) or 13 (v)
  std::optional<std::uint32_t> sr;    // --sr
  std::optional<std::uint32_t> lnb;   // --lnb 0..6
  std::optional<std::array<std::uint8_t, sizeof(DvbTuneRequest)>> tuneHex;  // --tune-hex
  std::optional<DvbDiseqcCommand> diseqc;                                   // --diseqc
  bool signal = false;                                                      // --signal
  std::vector<std::uint16_t> pids;     // --pid, each once, in the order given
  std::optional<double> seconds;       // --seconds
  std::optional<std::uint64_t> bytes;  // --bytes
  std::string out = "-";               // --out

  // True when any tuning option was given.
  bool WantsTune() const;
  // The raw request (zero without --tune-hex) with the named options written over it.
  DvbTuneRequest TuneRequest() const;
};

struct ParseResult {
  bool ok = false;
  TapOptions options;
  std::string error;  // why not ok, naming the option
};

// args excludes the program name. "--name value" and "--name=value" are both accepted.
ParseResult ParseTapOptions(const std::vector<std::string>& args);

std::string TapHelp();

}  // namespace dvb::tap
