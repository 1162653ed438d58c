/*
 * Helpers shared by the sim tests. MakeRecording builds a transport stream packet by packet
 * through Writer. Writer appends 188-byte packets to a caller's vector, keeps one continuity
 * counter per PID, and uses its own PCR and timestamp encoders rather than the sim's. PidOf,
 * PcrOf, PtsOf, ContinuityBreaks and FirstSection parse delivered packets, and SlowCrc32 checks
 * section CRCs bit by bit. TempFolder makes a unique folder, writes files into it and removes it
 * with its contents when destroyed.
 */
#include "tests/devices/ts_test_util.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dvb::sim::test {

namespace {

// Splits a 27 MHz value into the 90 kHz base and the extension, so that pcr = base * 300 + ext,
// and sets the six reserved bits between them (0x7E).
void PutPcr(std::uint8_t* six, std::int64_t pcr) {
  const std::int64_t base = pcr / 300;
  const std::int64_t ext = pcr % 300;
  six[0] = static_cast<std::uint8_t>(base >> 25);
  six[1] = static_cast<std::uint8_t>(base >> 17);
  six[2] = static_cast<std::uint8_t>(base >> 9);
  six[3] = static_cast<std::uint8_t>(base >> 1);
  six[4] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
  six[5] = static_cast<std::uint8_t>(ext & 0xFF);
}

// Writes a 33-bit timestamp in parts of 3, 15 and 15 bits, each followed by a marker bit 1, with
// the prefix in the top nibble.
void PutStamp(std::uint8_t* five, unsigned prefix, std::int64_t v) {
  five[0] = static_cast<std::uint8_t>((prefix << 4) | (((v >> 30) & 7) << 1) | 1);
  five[1] = static_cast<std::uint8_t>((v >> 22) & 0xFF);
  five[2] = static_cast<std::uint8_t>((((v >> 15) & 0x7F) << 1) | 1);
  five[3] = static_cast<std::uint8_t>((v >> 7) & 0xFF);
  five[4] = static_cast<std::uint8_t>(((v & 0x7F) << 1) | 1);
}

// Reverses PutStamp, dropping the prefix and marker bits.
std::int64_t GetStamp(const std::uint8_t* b) {
  return (static_cast<std::int64_t>((b[0] >> 1) & 7) << 30) |
         (static_cast<std::int64_t>(b[1]) << 22) | (static_cast<std::int64_t>(b[2] >> 1) << 15) |
         (static_cast<std::int64_t>(b[3]) << 7) | (b[4] >> 1);
}

struct Writer {
  // The caller's vector; Writer only appends to it.
  std::vector<std::uint8_t>& out;
  // Last counter written for each PID; a PID not yet in the map starts at 0.
  std::map<std::uint16_t, unsigned> cc;

  // Starts a packet; returns it and the offset of the payload (188 when there is none).
  std::uint8_t* Begin(std::uint16_t pid, bool start, bool payload, std::optional<std::int64_t> pcr,
                      std::size_t& at) {
    // The new packet starts as all 0xFF, so any byte not written later stays 0xFF.
    out.resize(out.size() + 188, 0xFF);
    std::uint8_t* p = out.data() + out.size() - 188;
    unsigned& c = cc[pid];
    // The counter moves only for packets with payload. An adaptation-only packet repeats the last
    // value, which is also what ContinuityBreaks expects.
    if (payload) c = (c + 1) & 0x0F;
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    p[3] = static_cast<std::uint8_t>((pcr ? 0x20 : 0) | (payload ? 0x10 : 0) | c);
    at = 4;
    if (pcr) {
      // With payload, the field holds just the flags byte and the PCR, 7 bytes; without payload,
      // 183 bytes fill the packet.
      p[4] = static_cast<std::uint8_t>(payload ? 7 : 183);
      p[5] = 0x10;
      PutPcr(p + 6, *pcr);
      // With payload, the payload then starts at 4 + 1 + 7 = 12.
      at = payload ? 12 : 188;
    }
    return p;
  }

  void Pes(std::uint16_t pid, std::uint8_t streamId, std::int64_t pts,
           std::optional<std::int64_t> dts, std::optional<std::int64_t> pcr) {
    std::size_t at = 0;
    // Every PES starts a payload unit. The 9-byte header is followed by the PTS and, when dts is
    // set, the DTS; the rest stays 0xFF.
    std::uint8_t* p = Begin(pid, true, true, pcr, at);
    const std::uint8_t header[] = {0,
                                   0,
                                   1,
                                   streamId,
                                   0,
                                   0,
                                   0x80,
                                   static_cast<std::uint8_t>(dts ? 0xC0 : 0x80),
                                   static_cast<std::uint8_t>(dts ? 10 : 5)};
    std::memcpy(p + at, header, sizeof header);
    PutStamp(p + at + 9, dts ? 3 : 2, pts);
    if (dts) PutStamp(p + at + 14, 1, *dts);
  }

  void Data(std::uint16_t pid, std::uint8_t fill) {
    std::size_t at = 0;
    std::uint8_t* p = Begin(pid, false, true, std::nullopt, at);
    std::memset(p + at, fill, 188 - at);
  }
};

}  // namespace

std::vector<std::uint8_t> MakeRecording(const RecordingPlan& plan) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(plan.packets) * 188);
  // These are the starting counters. Begin adds 1 before the first payload packet, so video begins
  // at 9, audio at 14, PAT at 3 and null at 1.
  Writer w{out, {{kRecVideoPid, 8}, {kRecAudioPid, 13}, {0x000, 2}, {0x1FFF, 0}}};
  for (int i = 0; i < plan.packets; ++i) {
    // t is the packet's time in 27 MHz ticks. For example, at 1,504,000 bit/s each 1504-bit packet
    // adds 27,000 ticks, which is 1 ms.
    const std::int64_t t = plan.firstPcr + std::int64_t{i} * 188 * 8 * 27'000'000 / plan.bitrate;
    const bool pcrHere = plan.withPcr;
    // Rounds of ten packets alternate: the video PCR sits in slot 0 on even rounds and in slot 8
    // on odd rounds.
    const bool oddRound = (i / 10) % 2 == 1;
    switch (i % 10) {
      case 0:
        // t / 300 converts to the 90 kHz timestamp clock; the PTS runs 45000 ticks (0.5 s) ahead
        // of the packet time.
        w.Pes(kRecVideoPid, 0xE0, t / 300 + 45000, std::nullopt,
              pcrHere && !oddRound ? std::optional<std::int64_t>(t) : std::nullopt);
        break;
      case 4:
        // The audio PES has a PTS 40000 and a DTS 37000 ticks ahead of t / 300.
        w.Pes(kRecAudioPid, 0xC0, t / 300 + 40000, t / 300 + 37000, std::nullopt);
        break;
      case 6: {
        std::size_t at = 0;
        std::uint8_t* p = w.Begin(0x000, true, true, std::nullopt, at);
        const std::uint8_t table[] = {0, 0x00, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0};
        std::memcpy(p + at, table, sizeof table);
        break;
      }
      case 7: {
        std::size_t at = 0;
        // A null packet whose payload stays 0xFF.
        w.Begin(0x1FFF, false, true, std::nullopt, at);
        break;
      }
      case 8:
        if (pcrHere && oddRound) {
          std::size_t at = 0;
          // An adaptation-only packet that carries just the PCR, so the video counter does not
          // move.
          w.Begin(kRecVideoPid, false, false, t, at);
        } else {
          w.Data(kRecVideoPid, static_cast<std::uint8_t>(i));
        }
        break;
      case 5:
      case 9:
        w.Data(kRecAudioPid, static_cast<std::uint8_t>(i));
        break;
      default:
        w.Data(kRecVideoPid, static_cast<std::uint8_t>(i));
        break;
    }
  }
  return out;
}

std::uint16_t PidOf(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

std::optional<std::int64_t> PcrOf(const std::uint8_t* p) {
  // Requires the adaptation flag, a field of at least 7 bytes and the PCR flag. The reserved bits
  // between base and extension are skipped.
  if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) return std::nullopt;
  const std::uint8_t* b = p + 6;
  const std::int64_t base = (static_cast<std::int64_t>(b[0]) << 25) | (b[1] << 17) | (b[2] << 9) |
                            (b[3] << 1) | (b[4] >> 7);
  return base * 300 + (((b[4] & 1) << 8) | b[5]);
}

std::optional<std::int64_t> PtsOf(const std::uint8_t* p) {
  if ((p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) return std::nullopt;
  // The payload starts after the 4 header bytes plus, when present, the adaptation length byte and
  // the field.
  const std::size_t at = (p[3] & 0x20) ? 5u + p[4] : 4u;
  // The 9-byte PES header and the 5-byte PTS must fit inside the packet.
  if (at + 14 > 188) return std::nullopt;
  const std::uint8_t* pes = p + at;
  // Requires the PES start code and the PTS flag, bit 0x80 of the PES flags byte.
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0) return std::nullopt;
  return GetStamp(pes + 9);
}

std::vector<std::string> ContinuityBreaks(const std::vector<Packet>& packets) {
  std::vector<std::string> breaks;
  std::map<std::uint16_t, unsigned> last;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::uint8_t* p = packets[i].data();
    const std::uint16_t pid = PidOf(p);
    // Null packets are skipped, so their counters are never checked.
    if (pid == 0x1FFF) continue;
    const unsigned cc = p[3] & 0x0F;
    const bool payload = (p[3] & 0x10) != 0;
    const auto it = last.find(pid);
    if (it != last.end()) {
      // A payload packet must add 1 modulo 16, so 15 is followed by 0; an adaptation-only packet
      // repeats the last value. A PID's first packet only sets the baseline.
      const unsigned expected = payload ? (it->second + 1) & 0x0F : it->second;
      if (cc != expected) {
        breaks.push_back("packet " + std::to_string(i) + " PID " + std::to_string(pid) +
                         ": counter " + std::to_string(cc) + ", expected " +
                         std::to_string(expected));
      }
    }
    // The counter just seen becomes the baseline even after a break, so one jump is reported once.
    last[pid] = cc;
  }
  return breaks;
}

std::optional<ParsedSection> FirstSection(const std::vector<Packet>& packets, std::uint16_t pid) {
  std::vector<std::uint8_t> bytes;
  bool collecting = false;
  for (const Packet& packet : packets) {
    const std::uint8_t* p = packet.data();
    if (PidOf(p) != pid || (p[3] & 0x10) == 0) continue;
    std::size_t at = (p[3] & 0x20) ? 5u + p[4] : 4u;
    if (!collecting) {
      // Collection begins at the first packet with payload start set. Its pointer field gives how
      // many bytes to skip before the section.
      if ((p[1] & 0x40) == 0) continue;
      at += 1 + p[at];  // pointer field
      collecting = true;
    }
    if (at < 188) bytes.insert(bytes.end(), p + at, p + 188);
    if (bytes.size() >= 3) {
      // The section length counts the bytes after the first 3.
      const std::size_t total = 3 + (((bytes[1] & 0x0F) << 8) | bytes[2]);
      if (bytes.size() >= total) {
        // A section shorter than 12 bytes cannot hold the 8 header bytes and the 4-byte CRC.
        if (total < 12) return std::nullopt;
        ParsedSection s;
        s.tableId = bytes[0];
        s.extension = static_cast<std::uint16_t>((bytes[3] << 8) | bytes[4]);
        s.version = static_cast<std::uint8_t>((bytes[5] >> 1) & 0x1F);
        // body is everything between the 8-byte header and the CRC.
        s.body.assign(bytes.begin() + 8, bytes.begin() + static_cast<std::ptrdiff_t>(total - 4));
        // Running the CRC over the section including its own CRC gives 0 when the section is
        // intact.
        s.crcOk = SlowCrc32(bytes.data(), total) == 0;
        return s;
      }
    }
  }
  return std::nullopt;
}

// MPEG-2 CRC-32: polynomial 0x04C11DB7, start value all ones, bits taken most significant first,
// no final inversion.
std::uint32_t SlowCrc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool in = ((data[i] >> bit) & 1) != 0;
      const bool top = (crc & 0x80000000u) != 0;
      crc <<= 1;
      if (in != top) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "simtest-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place with a unique name and creates the folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The trailing slash lets Write and callers append a file name directly.
  path_ = pattern + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = path_ + name;
  // Binary mode writes the bytes unchanged; the full path is returned for the caller.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string TempFolder::Write(const std::string& name,
                              const std::vector<std::uint8_t>& bytes) const {
  return Write(name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace dvb::sim::test
