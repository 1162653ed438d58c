/*
 * Produces the synthetic stream one packet per Next call: the running packet number next_ chooses
 * a table slot, an audio packet or a video packet, and every PCR, PTS and due time is derived from
 * that number and the bitrate. The constructor fixes the table and PCR spacing and builds the
 * three table packets once. ReadSyntheticMark re-derives every header, mark and fill byte that
 * PayloadPacket writes.
 */
#include "devices/sim/synthetic_stream.h"

#include <algorithm>
#include <cstring>

#include "devices/sim/ts_packet.h"

namespace dvb::sim {

namespace {

using L = SyntheticLayout;

constexpr std::int64_t kBitsPerPacket = static_cast<std::int64_t>(kTsPacketSize) * 8;
constexpr std::uint8_t kMagic[4] = {'D', 'S', 'I', 'M'};
constexpr int kPesHeader = 14;  // start code, id, length, flags, header length, PTS
constexpr int kMarkSize = 16;
constexpr std::int64_t kPtsDelay90 = 9000;  // presentation 100 ms after arrival
constexpr std::uint64_t kSdtEveryTables = 5;
constexpr std::uint64_t kAudioEvery = 8;

// The counter starts at 0 here only to build the packet; TablePacket overwrites it with the
// table's running counter on each copy.
TsPacket OnePacket(const Section& section, std::uint16_t pid) {
  unsigned cc = 0;
  return PacketizeSection(section, pid, cc).front();  // every table here fits in one packet
}

void PutBig(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// The fill depends on every bit of the numbers in the mark, so damage there shows in the fill.
std::uint32_t FillSeed(const std::uint8_t* mark) {
  return Crc32Mpeg(mark + 4, kMarkSize - 4);
}

std::uint8_t FillByte(std::uint32_t seed, std::size_t k) {
  return static_cast<std::uint8_t>((seed >> (8 * (k % 4))) + k);
}

std::uint64_t GetBig(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

std::optional<SyntheticMark> ReadSyntheticMark(const std::uint8_t* p) {
  const std::uint16_t pid = TsPid(p);
  if (p[0] != kTsSync || (pid != L::kVideoPid && pid != L::kAudioPid)) return std::nullopt;
  if (!PayloadUnitStart(p) || !HasPayload(p) || (p[1] & 0x80) != 0) return std::nullopt;
  const int at = PayloadOffset(p);
  // Only the two layouts PayloadPacket writes pass: no adaptation field (offset 4), or a 7-byte
  // one holding a PCR (offset 12). These give PES lengths of 178 and 170.
  if (at != 4 && at != 12) return std::nullopt;
  const std::uint8_t* pes = p + at;
  const int length = static_cast<int>(kTsPacketSize) - at - 6;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || pes[3] != L::kStreamId ||
      static_cast<int>(GetBig(pes + 4, 2)) != length || pes[6] != 0x80 || pes[7] != 0x80 ||
      pes[8] != 5 || (pes[9] >> 4) != 2) {
    return std::nullopt;
  }
  const std::uint8_t* mark = pes + kPesHeader;
  if (std::memcmp(mark, kMagic, sizeof kMagic) != 0) return std::nullopt;
  SyntheticMark m{pid, static_cast<std::uint32_t>(GetBig(mark + 4, 4)), GetBig(mark + 8, 8)};
  const std::uint32_t seed = FillSeed(mark);
  const std::uint8_t* fill = mark + kMarkSize;
  const auto fillSize = static_cast<std::size_t>(p + kTsPacketSize - fill);
  for (std::size_t k = 0; k < fillSize; ++k) {
    if (fill[k] != FillByte(seed, k)) return std::nullopt;
  }
  return m;
}

SyntheticStream::SyntheticStream(std::int64_t bitrate, bool fullSpeed)
    : bitrate_(std::max(bitrate, L::kMinBitrate)), fullSpeed_(fullSpeed) {
  // At the default 8 Mbit/s, 8,000,000 / 1504 = 5319 packets/s, so a table round is 531 packets
  // (about 100 ms) and a PCR comes every 106 packets. At 10 kbit/s only 6 packets/s remain, and
  // the floors of 20 and 1 apply.
  const auto packetsPerSecond = static_cast<std::uint64_t>(bitrate_ / kBitsPerPacket);
  packetsPerTables_ = std::max<std::uint64_t>(20, packetsPerSecond / 10);
  packetsPerPcr_ = std::max<std::uint64_t>(1, packetsPerSecond / 50);
  pat_ = OnePacket(BuildPat(L::kTransportStreamId, 0, {{L::kServiceId, L::kPmtPid}}), kPatPid);
  pmt_ =
      OnePacket(BuildPmt(L::kServiceId, 0, L::kVideoPid,
                         {{L::kStreamType, L::kVideoPid, {}}, {L::kStreamType, L::kAudioPid, {}}}),
                L::kPmtPid);
  sdt_ = OnePacket(BuildSdt(L::kTransportStreamId, L::kOriginalNetworkId, 0,
                            {{L::kServiceId, 0x01, L::kProvider, L::kServiceName}}),
                   kSdtPid);
}

std::int64_t SyntheticStream::NextDueNs() const {
  // Packet n is due at n × 1504 × 10^9 / bitrate ns, which is 188,000 ns apart at 8 Mbit/s. The
  // product passes 2^63 after about 6.1 million packets, some 19 minutes at that rate.
  return MulDiv(static_cast<std::int64_t>(next_), kBitsPerPacket * 1'000'000'000, bitrate_);
}

void SyntheticStream::TablePacket(std::uint8_t* packet, const TsPacket& table, unsigned& cc) const {
  std::memcpy(packet, table.data(), kTsPacketSize);
  SetContinuityCounter(packet, cc);
  cc = (cc + 1) & 0x0F;
}

void SyntheticStream::PayloadPacket(std::uint8_t* p, std::uint16_t pid, bool withPcr) {
  const std::size_t which = pid == L::kVideoPid ? 0 : 1;
  const auto n = static_cast<std::int64_t>(next_);
  // Same packet-number clock as NextDueNs: 5076 ticks of 27 MHz per packet at 8 Mbit/s. So packet
  // 3 carries PCR 15228, and its PTS is 15228 / 300 + 9000 = 9050.
  const std::int64_t pcr = MulDiv(n, kBitsPerPacket * kPcrHz, bitrate_);
  p[0] = kTsSync;
  p[1] = static_cast<std::uint8_t>(0x40 | (pid >> 8));
  p[2] = static_cast<std::uint8_t>(pid);
  p[3] = static_cast<std::uint8_t>((withPcr ? 0x30 : 0x10) | cc_[which]);
  cc_[which] = (cc_[which] + 1) & 0x0F;
  int at = 4;
  if (withPcr) {
    p[4] = 7;     // adaptation field: flags and PCR
    p[5] = 0x10;  // PCR present
    EncodePcr(p + 6, pcr);
    at = 12;
  }
  std::uint8_t* pes = p + at;
  pes[0] = 0;
  pes[1] = 0;
  pes[2] = 1;
  pes[3] = L::kStreamId;
  PutBig(pes + 4, kTsPacketSize - static_cast<std::size_t>(at) - 6, 2);
  pes[6] = 0x80;  // MPEG-2 header, not scrambled
  pes[7] = 0x80;  // PTS only
  pes[8] = 5;
  EncodeTimestamp(pes + 9, 2, pcr / 300 + kPtsDelay90);
  std::uint8_t* mark = pes + kPesHeader;
  std::memcpy(mark, kMagic, sizeof kMagic);
  const std::uint32_t seq = sequence_[which]++;
  PutBig(mark + 4, seq, 4);
  PutBig(mark + 8, next_, 8);
  const std::uint32_t seed = FillSeed(mark);
  std::uint8_t* fill = mark + kMarkSize;
  const auto fillSize = static_cast<std::size_t>(p + kTsPacketSize - fill);
  for (std::size_t k = 0; k < fillSize; ++k) fill[k] = FillByte(seed, k);
}

void SyntheticStream::Next(std::uint8_t* packet) {
  // Slot 0 is the PAT and slot 1 the PMT in every round. Slot 2 is the SDT only when the round
  // number is a multiple of 5, and an ordinary payload packet otherwise.
  const std::uint64_t slot = next_ % packetsPerTables_;
  const std::uint64_t round = next_ / packetsPerTables_;
  if (slot == 0) {
    TablePacket(packet, pat_, patCc_);
  } else if (slot == 1) {
    TablePacket(packet, pmt_, pmtCc_);
  } else if (slot == 2 && round % kSdtEveryTables == 0) {
    TablePacket(packet, sdt_, sdtCc_);
  } else if (next_ % kAudioEvery == kAudioEvery - 1) {
    PayloadPacket(packet, L::kAudioPid, false);
  } else {
    // A PCR that falls due on a table or audio number waits for the next video packet, and the
    // following PCR is due packetsPerPcr_ after that one. At 8 Mbit/s, packet 3 gets the first PCR
    // and the next goes out from 109 on.
    const bool withPcr = next_ >= nextPcr_;
    if (withPcr) nextPcr_ = next_ + packetsPerPcr_;
    PayloadPacket(packet, L::kVideoPid, withPcr);
  }
  ++next_;
}

}  // namespace dvb::sim
