/*
 * Packs and unpacks TS packet bit fields in place: the payload offset, the PCR's 33-bit base and
 * 9-bit extension, and the 33-bit PES timestamps with their marker bits. The encoders first reduce
 * their value modulo the wrap, so WritePcr and ShiftPesTimestamps can add offsets freely, and
 * decoding gives back the value modulo the wrap.
 */
#include "devices/sim/ts_packet.h"

namespace dvb::sim {

namespace {

constexpr int kPacket = static_cast<int>(kTsPacketSize);

// Stream ids whose PES packets have no optional header and so no timestamps.
constexpr bool StreamIdHasHeader(std::uint8_t id) {
  switch (id) {
    case 0xBC:  // program stream map
    case 0xBE:  // padding
    case 0xBF:  // private stream 2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
      return false;
    default:
      return id >= 0xBC;
  }
}

}  // namespace

int PayloadOffset(const std::uint8_t* packet) {
  if (!HasPayload(packet)) return kPacket;
  if (!HasAdaptationField(packet)) return 4;
  // Byte 4 counts the adaptation field bytes after itself: length 7 gives offset 12, while length
  // 200 would give 205 and is clamped to 188.
  const int offset = 5 + packet[4];
  return offset <= kPacket ? offset : kPacket;
}

std::optional<std::int64_t> ReadPcr(const std::uint8_t* packet) {
  if (!HasAdaptationField(packet) || packet[4] < 7 || (packet[5] & 0x10) == 0) return {};
  const std::uint8_t* b = packet + 6;
  // The base spans the 32 bits of b[0..3] plus the top bit of b[4]; six reserved bits follow, then
  // the extension's 9 bits. Base 90,000 with extension 0 is 27,000,000 ticks, one second.
  const std::int64_t base = (std::int64_t{b[0]} << 25) | (std::int64_t{b[1]} << 17) |
                            (std::int64_t{b[2]} << 9) | (std::int64_t{b[3]} << 1) | (b[4] >> 7);
  const std::int64_t ext = ((b[4] & 0x01) << 8) | b[5];
  return base * 300 + ext;
}

void EncodePcr(std::uint8_t* six, std::int64_t pcr) {
  // A negative value such as -1 ends up as kPcrWrap - 1.
  pcr %= kPcrWrap;
  if (pcr < 0) pcr += kPcrWrap;
  const std::int64_t base = pcr / 300;
  const std::int64_t ext = pcr % 300;
  six[0] = static_cast<std::uint8_t>(base >> 25);
  six[1] = static_cast<std::uint8_t>(base >> 17);
  six[2] = static_cast<std::uint8_t>(base >> 9);
  six[3] = static_cast<std::uint8_t>(base >> 1);
  six[4] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
  six[5] = static_cast<std::uint8_t>(ext);
}

bool WritePcr(std::uint8_t* packet, std::int64_t pcr) {
  if (!ReadPcr(packet)) return false;
  EncodePcr(packet + 6, pcr);
  return true;
}

std::int64_t DecodeTimestamp(const std::uint8_t* five) {
  return (std::int64_t{(five[0] >> 1) & 0x07} << 30) | (std::int64_t{five[1]} << 22) |
         (std::int64_t{five[2] >> 1} << 15) | (std::int64_t{five[3]} << 7) | (five[4] >> 1);
}

void EncodeTimestamp(std::uint8_t* five, unsigned prefix, std::int64_t value) {
  value %= kPtsWrap;
  if (value < 0) value += kPtsWrap;
  // (value >> 29) & 0x0E puts bits 32..30 into bits 3..1, under the prefix nibble. Bytes 0, 2 and
  // 4 each end in a marker bit of 1.
  five[0] = static_cast<std::uint8_t>(((prefix & 0x0F) << 4) | ((value >> 29) & 0x0E) | 1);
  five[1] = static_cast<std::uint8_t>(value >> 22);
  five[2] = static_cast<std::uint8_t>(((value >> 14) & 0xFE) | 1);
  five[3] = static_cast<std::uint8_t>(value >> 7);
  five[4] = static_cast<std::uint8_t>(((value << 1) & 0xFE) | 1);
}

bool ShiftPesTimestamps(std::uint8_t* packet, std::int64_t offset90) {
  if (!PayloadUnitStart(packet)) return false;
  const int at = PayloadOffset(packet);
  // Start code, stream id, length, two flag bytes and the header length come first.
  if (at + 9 > kPacket) return false;
  std::uint8_t* pes = packet + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !StreamIdHasHeader(pes[3])) return false;
  if ((pes[6] & 0xC0) != 0x80) return false;  // not the MPEG-2 header layout
  const unsigned flags = pes[7] >> 6;
  if (flags < 2) return false;  // no PTS (01 is forbidden)
  const int stamps = flags == 3 ? 2 : 1;
  // The header length must leave room for the stamps, and the stamps must end inside this packet;
  // a PES header split across packets is left untouched.
  if (pes[8] < 5 * stamps || at + 9 + 5 * stamps > kPacket) return false;
  for (int i = 0; i < stamps; ++i) {
    std::uint8_t* ts = pes + 9 + 5 * i;
    // Each stamp keeps its own prefix, so the PTS and DTS stay told apart. A PTS of 2^33 - 100
    // shifted by 1000 wraps to 900.
    EncodeTimestamp(ts, ts[0] >> 4, DecodeTimestamp(ts) + offset90);
  }
  return true;
}

std::int64_t MulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
  __extension__ typedef unsigned __int128 Wide;
  const Wide product = static_cast<Wide>(a) * static_cast<Wide>(b);
  return static_cast<std::int64_t>(product / static_cast<Wide>(c));
}

}  // namespace dvb::sim
