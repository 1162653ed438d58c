// Helpers of the tuner tests: test recordings made from scratch, and readers that check what
// came out without the tuner's own code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dvb::sim::test {

using Packet = std::array<std::uint8_t, 188>;

// A small recording that exercises the loop point: PID 0x100 carries PES packets with a PTS and
// the PCR (some PCRs in adaptation-only packets, whose counter does not move); PID 0x101 carries
// PES packets with PTS and DTS; PID 0x000 carries a table; PID 0x1FFF null packets. Counters
// start at arbitrary values, the PCR at firstPcr, and the packets run at bitrate.
struct RecordingPlan {
  int packets = 600;
  std::int64_t bitrate = 4'000'000;
  std::int64_t firstPcr = 27'000'000;
  bool withPcr = true;
};
std::vector<std::uint8_t> MakeRecording(const RecordingPlan& plan);

inline constexpr std::uint16_t kRecVideoPid = 0x100;
inline constexpr std::uint16_t kRecAudioPid = 0x101;

std::uint16_t PidOf(const std::uint8_t* p);
std::optional<std::int64_t> PcrOf(const std::uint8_t* p);
// PTS of a PES header that starts in the packet.
std::optional<std::int64_t> PtsOf(const std::uint8_t* p);

// Checks the continuity counters of a packet sequence PID by PID (null packets excluded): a
// packet with payload follows its PID's previous counter by one, one without payload repeats
// it. Returns one text per break, empty when the sequence is continuous.
std::vector<std::string> ContinuityBreaks(const std::vector<Packet>& packets);

// A long-form section (table id, extension, version, the bytes between header and CRC) read from
// the first complete section of a PID in a packet sequence; crcOk tells whether its CRC holds.
struct ParsedSection {
  std::uint8_t tableId = 0;
  std::uint16_t extension = 0;
  std::uint8_t version = 0;
  std::vector<std::uint8_t> body;
  bool crcOk = false;
};
std::optional<ParsedSection> FirstSection(const std::vector<Packet>& packets, std::uint16_t pid);

// Reference CRC-32/MPEG-2, bit by bit.
std::uint32_t SlowCrc32(const std::uint8_t* data, std::size_t size);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }  // with a trailing separator
  std::string Write(const std::string& name, const std::string& bytes) const;
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

 private:
  std::string path_;
};

}  // namespace dvb::sim::test
