/*
 * Turns the INI file into a SimConfig and picks the transponder for a tune request. [Settings] is
 * read first into a default Transponder, which becomes anyFrequency and also seeds every
 * [TransponderN] section, so a key absent from a section keeps the settings value. A bad value
 * never stops the parse: SectionReader records a problem naming the section and key, and the value
 * or the whole section is left out. FindTransponder then searches the list the parse built.
 */
#include "devices/sim/sim_config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>

#include "devices/sim/synthetic_stream.h"
#include "platform/ini_file.h"
#include "platform/module_path.h"

namespace dvb::sim {

namespace {

constexpr char kSettings[] = "Settings";
// Ten gigabit per second, the highest Bitrate accepted.
constexpr std::int64_t kMaxBitrate = 10'000'000'000;
constexpr std::int64_t kDefaultLevel = 80;
constexpr std::int64_t kDefaultQuality = 90;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Reads one INI section, adding each complaint to the shared problem list with the section name in
// front.
class SectionReader {
 public:
  SectionReader(const IniFile& ini, std::string section, std::vector<std::string>& problems)
      : ini_(ini), section_(std::move(section)), problems_(problems) {}

  bool Has(const char* key) const { return ini_.HasKey(section_, key); }
  std::string Text(const char* key) const { return TrimBlanks(ini_.GetString(section_, key, "")); }

  // The key's whole number in min..max; def when the key is absent or (with a problem) wrong.
  std::int64_t Number(const char* key, std::int64_t min, std::int64_t max, std::int64_t def) {
    // Example: Level=150 with range 0..100 and default 80 records a problem and returns 80.
    if (!Has(key)) return def;
    long long value = 0;
    if (ParseWholeNumber(Text(key), value) && value >= min && value <= max) return value;
    Problem(std::string(key) + "=" + Text(key) + " is not a whole number from " +
            std::to_string(min) + " to " + std::to_string(max) + "; using " + std::to_string(def));
    return def;
  }

  void Problem(const std::string& text) { problems_.push_back("[" + section_ + "] " + text); }

 private:
  const IniFile& ini_;
  std::string section_;
  std::vector<std::string>& problems_;
};

// Bitrate, FullSpeed, Level and Quality of a section over the given defaults.
void ReadStreamKeys(SectionReader& r, Transponder& t) {
  const std::int64_t bitrate = r.Number("Bitrate", 0, kMaxBitrate, t.bitrate);
  // Bitrate=0 turns on full speed and keeps the earlier bit rate, which the synthetic stream and a
  // PCR-less file still use.
  if (bitrate == 0) {
    t.fullSpeed = true;
  } else if (bitrate < SyntheticLayout::kMinBitrate) {
    r.Problem("Bitrate=" + std::to_string(bitrate) + " is below " +
              std::to_string(SyntheticLayout::kMinBitrate) + "; using " +
              std::to_string(t.bitrate));
  } else {
    t.bitrate = bitrate;
  }
  // FullSpeed is read after Bitrate with the value so far as its default, so an explicit
  // FullSpeed=0 overrides what Bitrate=0 set.
  t.fullSpeed = r.Number("FullSpeed", 0, 1, t.fullSpeed ? 1 : 0) != 0;
  t.level = static_cast<std::uint16_t>(r.Number("Level", 0, 100, t.level));
  t.quality = static_cast<std::uint16_t>(r.Number("Quality", 0, 100, t.quality));
}

}  // namespace

std::optional<DvbDeviceType> ParseDeviceType(const std::string& text) {
  const std::string t = Upper(TrimBlanks(text));
  // Matches the upper-cased text against each type's DeviceTypeText name or its number, from
  // DT_DVBS to DT_ATSC.
  for (int type = DT_DVBS; type <= DT_ATSC; ++type) {
    if (t == DeviceTypeText(type) || t == std::to_string(type)) {
      return static_cast<DvbDeviceType>(type);
    }
  }
  return std::nullopt;
}

SimConfig ParseSimConfig(const IniFile& ini, const std::string& folder) {
  SimConfig config;
  Transponder defaults;
  defaults.bitrate = SyntheticLayout::kDefaultBitrate;
  defaults.level = kDefaultLevel;
  defaults.quality = kDefaultQuality;
  SectionReader settings(ini, kSettings, config.problems);
  ReadStreamKeys(settings, defaults);
  config.anyFrequency = defaults;

  for (int n = 1; n <= kMaxTransponders; ++n) {
    SectionReader r(ini, "Transponder" + std::to_string(n), config.problems);
    // A section with none of these three keys counts as absent and is skipped without a problem,
    // which is what allows gaps in the numbering.
    if (!r.Has("DeviceType") && !r.Has("Frequency") && !r.Has("File")) continue;
    Transponder t = defaults;
    t.number = n;
    const std::optional<DvbDeviceType> type = ParseDeviceType(r.Text("DeviceType"));
    if (!type) {
      r.Problem("left out: DeviceType \"" + r.Text("DeviceType") +
                "\" is not DVBS, DVBC, DVBT, ATSC or 1..4");
      continue;
    }
    t.type = *type;
    long long frequency = 0;
    // The frequency must be above zero and fit a uint32_t; otherwise the whole section is left
    // out.
    if (!ParseWholeNumber(r.Text("Frequency"), frequency) || frequency <= 0 ||
        frequency > std::numeric_limits<std::uint32_t>::max()) {
      r.Problem("left out: Frequency \"" + r.Text("Frequency") + "\" is not a frequency");
      continue;
    }
    t.frequency = static_cast<std::uint32_t>(frequency);
    const std::string polarity = Upper(r.Text("Polarity"));
    if (polarity == "H" || polarity == "V") {
      t.polarity = polarity[0];
    } else if (!polarity.empty()) {
      r.Problem("Polarity=" + polarity + " is not H or V; ignored");
    }
    t.symbolRate = static_cast<std::uint32_t>(
        r.Number("SymbolRate", 0, std::numeric_limits<std::uint32_t>::max(), 0));
    const std::string file = r.Text("File");
    if (!file.empty()) {
      // folder ends in a separator, so plain concatenation gives the full path.
      t.file = std::filesystem::path(file).is_absolute() ? file : folder + file;
    }
    // Read last, so keys in this section override the [Settings] defaults copied into t.
    ReadStreamKeys(r, t);
    config.transponders.push_back(t);
  }
  return config;
}

SimConfig LoadSimConfig(const std::string& path) {
  IniFile ini;
  ini.Load(path);
  return ParseSimConfig(ini, FolderOf(path));
}

const Transponder* FindTransponder(const SimConfig& config, DvbDeviceType type,
                                   const DvbTuneRequest& request) {
  // With an empty list, the type and frequency of the request are not checked at all.
  if (config.transponders.empty()) return &config.anyFrequency;
  const char wanted = request.Polarity == kPolarityVertical     ? 'V'
                      : request.Polarity == kPolarityHorizontal ? 'H'
                                                                : 0;
  const Transponder* best = nullptr;
  std::uint32_t bestDistance = std::numeric_limits<std::uint32_t>::max();
  for (const Transponder& t : config.transponders) {
    if (t.type != type) continue;
    if (type != DT_DVBS) {
      if (t.frequency == request.Frequency) return &t;
      continue;
    }
    // Larger minus smaller, so the unsigned difference cannot wrap.
    const std::uint32_t distance = t.frequency > request.Frequency
                                       ? t.frequency - request.Frequency
                                       : request.Frequency - t.frequency;
    if (distance > kSatelliteToleranceKHz) continue;
    // A polarity missing from either the request or the transponder matches both H and V.
    if (wanted != 0 && t.polarity != 0 && wanted != t.polarity) continue;
    // Strictly less, so on equal distance the earlier transponder stays. Example: a request at
    // 12190000 kHz with transponders at 12188000 and 12192000, both 2000 away, reaches the one
    // listed first.
    if (distance < bestDistance) {
      best = &t;
      bestDistance = distance;
    }
  }
  // Null when no satellite transponder is in range, or when nothing matched a non-satellite
  // request exactly.
  return best;
}

}  // namespace dvb::sim
