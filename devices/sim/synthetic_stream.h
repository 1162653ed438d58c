// A transport stream made up on the fly, for a tuner with no recording: one service with PAT,
// PMT and SDT, a PCR, and two PES streams of private data whose every packet says which one it
// is, so that a receiver can count lost, repeated and damaged packets.
//
// Every payload packet of the two PES PIDs holds exactly one PES packet (stream id 0xBD, with a
// PTS) whose data starts with a mark, all numbers big-endian:
//   "DSIM"  4 bytes
//   sequence  4 bytes: 0, 1, 2, ... per PID
//   stream packet  8 bytes: the packet's number in the whole stream (all PIDs), from 0
// and goes on with fill bytes: byte k after the mark is (seed >> (8 * (k % 4))) + k modulo 256,
// where seed is the CRC-32/MPEG-2 (Crc32Mpeg) of the 12 bytes of sequence and stream packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "devices/sim/packet_source.h"
#include "devices/sim/psi.h"

namespace dvb::sim {

struct SyntheticLayout {
  static constexpr std::uint16_t kTransportStreamId = 1;
  static constexpr std::uint16_t kOriginalNetworkId = 1;
  static constexpr std::uint16_t kServiceId = 1;
  static constexpr std::uint16_t kPmtPid = 0x1000;
  static constexpr std::uint16_t kVideoPid = 0x100;  // also the PCR PID
  static constexpr std::uint16_t kAudioPid = 0x101;
  static constexpr std::uint8_t kStreamType = 0x06;  // PES packets with private data
  static constexpr std::uint8_t kStreamId = 0xBD;    // private stream 1
  static constexpr char kServiceName[] = "Sim Service 1";
  static constexpr char kProvider[] = "Dev_Sim";
  static constexpr std::int64_t kDefaultBitrate = 8'000'000;
  static constexpr std::int64_t kMinBitrate = 10'000;
};

struct SyntheticMark {
  std::uint16_t pid;
  std::uint32_t sequence;
  std::uint64_t streamPacket;
};

// The mark of a payload packet of the synthetic stream. Empty when the packet is not one, or
// when any byte of its header, mark or fill is not what the stream wrote.
std::optional<SyntheticMark> ReadSyntheticMark(const std::uint8_t* packet);

class SyntheticStream : public PacketSource {
 public:
  // bitrate: bit/s of the stream's clock, at least kMinBitrate (smaller values are raised).
  SyntheticStream(std::int64_t bitrate, bool fullSpeed);

  std::int64_t NextDueNs() const override;
  void Next(std::uint8_t* packet) override;
  bool FullSpeed() const override { return fullSpeed_; }

  std::int64_t Bitrate() const { return bitrate_; }

 private:
  void TablePacket(std::uint8_t* packet, const TsPacket& table, unsigned& cc) const;
  void PayloadPacket(std::uint8_t* packet, std::uint16_t pid, bool withPcr);

  std::int64_t bitrate_;
  bool fullSpeed_;
  std::uint64_t packetsPerTables_;  // PAT and PMT about every 100 ms
  std::uint64_t packetsPerPcr_;     // a PCR about every 20 ms
  TsPacket pat_;
  TsPacket pmt_;
  TsPacket sdt_;
  std::uint64_t next_ = 0;     // number of the next packet in the stream
  std::uint64_t nextPcr_ = 0;  // the first video packet from this number on carries a PCR
  unsigned patCc_ = 0;
  unsigned pmtCc_ = 0;
  unsigned sdtCc_ = 0;
  std::array<std::uint32_t, 2> sequence_{};  // video, audio
  std::array<unsigned, 2> cc_{};
};

}  // namespace dvb::sim
