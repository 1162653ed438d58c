// Program-specific information of a one-transport-stream network: the sections a receiver needs
// to find a service (PAT, PMT, SDT), their CRC, and their cutting into transport packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/dvb_plugin.h"

namespace dvb::sim {

using TsPacket = std::array<std::uint8_t, kTsPacketSize>;
using Section = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kPatPid = 0x0000;
inline constexpr std::uint16_t kSdtPid = 0x0011;
inline constexpr std::uint8_t kPatTableId = 0x00;
inline constexpr std::uint8_t kPmtTableId = 0x02;
inline constexpr std::uint8_t kSdtActualTableId = 0x42;

// CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, initial value all ones, no reflection and
// no final inversion. A section followed by its own CRC has a CRC of zero.
std::uint32_t Crc32Mpeg(const std::uint8_t* data, std::size_t size);

struct PatEntry {
  std::uint16_t programNumber;
  std::uint16_t pmtPid;
};

struct PmtStream {
  std::uint8_t streamType;
  std::uint16_t pid;
  std::vector<std::uint8_t> descriptors;
};

struct SdtService {
  std::uint16_t serviceId;
  std::uint8_t serviceType;  // 0x01 digital television
  std::string provider;
  std::string name;
};

Section BuildPat(std::uint16_t transportStreamId, std::uint8_t version,
                 const std::vector<PatEntry>& programs);
Section BuildPmt(std::uint16_t programNumber, std::uint8_t version, std::uint16_t pcrPid,
                 const std::vector<PmtStream>& streams);
// The SDT of the actual transport stream, every service running and free to air.
Section BuildSdt(std::uint16_t transportStreamId, std::uint16_t originalNetworkId,
                 std::uint8_t version, const std::vector<SdtService>& services);

// Cuts a section into packets of one PID: the first with payload_unit_start and a zero pointer
// field, the rest continuing it, the last padded with 0xFF. cc is the PID's continuity counter:
// the next value to use, advanced by one per packet.
std::vector<TsPacket> PacketizeSection(const Section& section, std::uint16_t pid, unsigned& cc);

}  // namespace dvb::sim
