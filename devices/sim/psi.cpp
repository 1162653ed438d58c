/*
 * Builds PAT, PMT and SDT sections byte by byte and cuts them into transport packets. Each builder
 * writes only its table's body and hands it to FinishSection, which puts the shared long header in
 * front and appends the MPEG CRC computed over everything before it. PacketizeSection then spreads
 * a finished section over 188-byte packets of one PID, advancing the caller's continuity counter.
 */
#include "devices/sim/psi.h"

#include <algorithm>

namespace dvb::sim {

namespace {

// Table for the MSB-first CRC: entry i is the register after pushing byte i, placed in the top
// eight bits, through eight shift-and-xor steps with the polynomial.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Big-endian, as every multi-byte field of a section.
void Put16(Section& s, unsigned value) {
  s.push_back(static_cast<std::uint8_t>(value >> 8));
  s.push_back(static_cast<std::uint8_t>(value));
}

// Wraps a body in the long section header (table id extension, version, section 0 of 0) and
// appends the CRC. privateBit is the bit after section_syntax_indicator: 0 in PAT and PMT,
// 1 (reserved for future use) in DVB tables.
Section FinishSection(std::uint8_t tableId, bool privateBit, std::uint16_t extension,
                      std::uint8_t version, const Section& body) {
  // Header after the length field (5 bytes), body, CRC (4 bytes).
  const std::size_t length = 5 + body.size() + 4;
  Section s;
  s.reserve(3 + length);
  s.push_back(tableId);
  // section_syntax_indicator, the private bit, two reserved ones and the top four bits of the
  // 12-bit section length. Example: a 20-byte body gives length 29 (5 + 20 + 4), so a PAT gets
  // 0xB0 here and 29 in the next byte.
  s.push_back(
      static_cast<std::uint8_t>(0x80 | (privateBit ? 0x40 : 0) | 0x30 | ((length >> 8) & 0x0F)));
  s.push_back(static_cast<std::uint8_t>(length));
  Put16(s, extension);
  // Two reserved bits, the version in bits 1..5 and current_next_indicator; only five version bits
  // are kept, so version 32 is written as 0.
  s.push_back(static_cast<std::uint8_t>(0xC1 | ((version & 0x1F) << 1)));  // current
  s.push_back(0);                                                          // section number
  s.push_back(0);                                                          // last section
  s.insert(s.end(), body.begin(), body.end());
  // The CRC covers the table id through the body, so the finished section checks to zero.
  const std::uint32_t crc = Crc32Mpeg(s.data(), s.size());
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<std::uint8_t>(crc >> shift));
  return s;
}

void PutText(Section& s, const std::string& text) {
  // The length is a single byte, so text longer than 255 bytes is cut at 255.
  const std::size_t n = std::min<std::size_t>(text.size(), 255);
  s.push_back(static_cast<std::uint8_t>(n));
  s.insert(s.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

std::uint32_t Crc32Mpeg(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    // Each byte is folded into the top eight bits of the register and one table lookup replaces
    // the eight bit steps.
    crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
  }
  return crc;
}

Section BuildPat(std::uint16_t transportStreamId, std::uint8_t version,
                 const std::vector<PatEntry>& programs) {
  Section body;
  for (const PatEntry& p : programs) {
    Put16(body, p.programNumber);
    // Three reserved bits set, PMT PID in the low 13.
    Put16(body, 0xE000u | (p.pmtPid & 0x1FFFu));
  }
  return FinishSection(kPatTableId, false, transportStreamId, version, body);
}

Section BuildPmt(std::uint16_t programNumber, std::uint8_t version, std::uint16_t pcrPid,
                 const std::vector<PmtStream>& streams) {
  Section body;
  Put16(body, 0xE000u | (pcrPid & 0x1FFFu));
  // program_info_length of zero under its four reserved bits.
  Put16(body, 0xF000u);  // no programme descriptors
  for (const PmtStream& es : streams) {
    body.push_back(es.streamType);
    Put16(body, 0xE000u | (es.pid & 0x1FFFu));
    // ES_info_length takes the low 12 bits of the descriptor byte count, with four reserved bits
    // above.
    Put16(body, 0xF000u | (es.descriptors.size() & 0x0FFFu));
    body.insert(body.end(), es.descriptors.begin(), es.descriptors.end());
  }
  return FinishSection(kPmtTableId, false, programNumber, version, body);
}

Section BuildSdt(std::uint16_t transportStreamId, std::uint16_t originalNetworkId,
                 std::uint8_t version, const std::vector<SdtService>& services) {
  Section body;
  Put16(body, originalNetworkId);
  body.push_back(0xFF);  // reserved for future use
  for (const SdtService& svc : services) {
    Section descriptor;
    descriptor.push_back(0x48);  // service descriptor
    descriptor.push_back(0);     // length, set below
    descriptor.push_back(svc.serviceType);
    PutText(descriptor, svc.provider);
    PutText(descriptor, svc.name);
    // The descriptor length counts the bytes after the tag and length bytes.
    descriptor[1] = static_cast<std::uint8_t>(descriptor.size() - 2);

    Put16(body, svc.serviceId);
    body.push_back(0xFC);  // no EIT schedule, no EIT present/following
    // running (4), free to air, then the descriptor loop length.
    Put16(body, (4u << 13) | (descriptor.size() & 0x0FFFu));
    body.insert(body.end(), descriptor.begin(), descriptor.end());
  }
  return FinishSection(kSdtActualTableId, true, transportStreamId, version, body);
}

std::vector<TsPacket> PacketizeSection(const Section& section, std::uint16_t pid, unsigned& cc) {
  std::vector<TsPacket> packets;
  std::size_t done = 0;
  bool first = true;
  // The loop runs at least once, so an empty section still yields one packet.
  while (first || done < section.size()) {
    TsPacket p;
    p.fill(0xFF);
    p[0] = kTsSync;
    p[1] = static_cast<std::uint8_t>((first ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(pid);
    // 0x10 means payload only, no adaptation field; the counter wraps from 15 to 0.
    p[3] = static_cast<std::uint8_t>(0x10 | (cc & 0x0F));
    cc = (cc + 1) & 0x0F;
    std::size_t at = 4;
    if (first) p[at++] = 0;  // pointer field: the section starts right away
    // The first packet holds 183 section bytes after the pointer field, each later one 184.
    // Example: a 400-byte section takes 183, 184 and 33 bytes, three packets, the last padded with
    // 0xFF.
    const std::size_t n = std::min(section.size() - done, kTsPacketSize - at);
    std::copy_n(section.begin() + static_cast<std::ptrdiff_t>(done), n, p.begin() + at);
    done += n;
    first = false;
    packets.push_back(p);
  }
  return packets;
}

}  // namespace dvb::sim
