/*
 * Checks the PSI builders by packetizing each built section and reading it back with FirstSection,
 * which yields the table id, extension, version, body bytes and whether the CRC matched.
 * PacketizeSection takes a PID and a continuity counter by reference, which it advances once per
 * packet. The long-section test checks the split of one section over two packets, the start flag,
 * the pointer field, the counter's wrap and the stuffing after the section.
 */
#include "devices/sim/psi.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/devices/ts_test_util.h"

namespace dvb::sim {
namespace {

using test::FirstSection;
using test::Packet;

// Converts builder output into the Packet type that FirstSection reads.
std::vector<Packet> AsPackets(const std::vector<TsPacket>& in) {
  return std::vector<Packet>(in.begin(), in.end());
}

TEST(SimPsi, CrcMatchesTheStandardCheckValueAndTheBitwiseReference) {
  const std::string check = "123456789";
  const auto* data = reinterpret_cast<const std::uint8_t*>(check.data());
  // First the fixed check value for the ASCII digits 1 to 9, then a longer input compared with the
  // bit-by-bit implementation from the test utilities.
  EXPECT_EQ(Crc32Mpeg(data, check.size()), 0x0376E6E7u);
  std::vector<std::uint8_t> bytes(300);
  // i * 37 + 11 wraps through many byte values, so the two implementations are compared on varied
  // input.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  EXPECT_EQ(Crc32Mpeg(bytes.data(), bytes.size()), test::SlowCrc32(bytes.data(), bytes.size()));
}

TEST(SimPsi, PatListsProgramsAndTheirPmtPids) {
  unsigned cc = 0;
  const auto packets =
      AsPackets(PacketizeSection(BuildPat(0x1234, 3, {{1, 0x1000}, {2, 0x1FFE}}), kPatPid, cc));
  const auto pat = FirstSection(packets, kPatPid);
  ASSERT_TRUE(pat);
  EXPECT_TRUE(pat->crcOk);
  EXPECT_EQ(pat->tableId, 0x00);
  EXPECT_EQ(pat->extension, 0x1234);
  EXPECT_EQ(pat->version, 3);
  // Each entry is the program number, then the PMT PID with its three reserved bits set, e.g.
  // 0x1000 becomes 0xF0 0x00 and 0x1FFE becomes 0xFF 0xFE.
  const std::vector<std::uint8_t> expected = {0x00, 0x01, 0xF0, 0x00, 0x00, 0x02, 0xFF, 0xFE};
  EXPECT_EQ(pat->body, expected);
}

TEST(SimPsi, PmtCarriesPcrPidStreamsAndDescriptors) {
  unsigned cc = 0;
  const auto packets = AsPackets(PacketizeSection(
      BuildPmt(7, 0, 0x100, {{0x02, 0x100, {}}, {0x06, 0x101, {0x52, 0x01, 0x09}}}), 0x20, cc));
  const auto pmt = FirstSection(packets, 0x20);
  ASSERT_TRUE(pmt);
  EXPECT_TRUE(pmt->crcOk);
  EXPECT_EQ(pmt->tableId, 0x02);
  EXPECT_EQ(pmt->extension, 7);
  const std::vector<std::uint8_t> expected = {0xE1, 0x00, 0xF0, 0x00,  // PCR PID, no descriptors
                                              0x02, 0xE1, 0x00, 0xF0, 0x00,  // stream 0x100
                                              0x06, 0xE1, 0x01, 0xF0, 0x03,
                                              0x52, 0x01, 0x09};  // stream 0x101
  EXPECT_EQ(pmt->body, expected);
}

TEST(SimPsi, SdtNamesTheServiceAndItsProvider) {
  unsigned cc = 0;
  const auto packets =
      AsPackets(PacketizeSection(BuildSdt(1, 0x22, 0, {{5, 0x01, "Prov", "Name 5"}}), kSdtPid, cc));
  const auto sdt = FirstSection(packets, kSdtPid);
  ASSERT_TRUE(sdt);
  EXPECT_TRUE(sdt->crcOk);
  EXPECT_EQ(sdt->tableId, 0x42);
  const std::vector<std::uint8_t> expected = {
      0x00, 0x22, 0xFF,            // original network, reserved
      0x00, 0x05, 0xFC,            // service 5, no EIT
      0x80, 0x0F,                  // running, free, 15 bytes of descriptors
      0x48, 0x0D, 0x01,            // service descriptor, digital television
      4,    'P',  'r',  'o', 'v',  // provider
      6,    'N',  'a',  'm', 'e', ' ', '5'};
  EXPECT_EQ(sdt->body, expected);
}

TEST(SimPsi, LongSectionSpansPacketsWithOneStartAndRunningCounters) {
  std::vector<PmtStream> streams;
  for (std::uint16_t i = 0; i < 60; ++i)
    streams.push_back({0x06, static_cast<std::uint16_t>(0x200 + i), {}});
  // 60 stream entries of 5 bytes each push the section past one packet's payload, which forces a
  // split.
  const Section pmt = BuildPmt(1, 0, 0x200, streams);  // about 320 bytes
  // Starting at 14, the two packets use counters 14 and 15, and the 4-bit counter then wraps to 0.
  unsigned cc = 14;
  const std::vector<TsPacket> packets = PacketizeSection(pmt, 0x30, cc);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(cc, 0u);
  // The payload-unit-start bit is set on the first packet only.
  EXPECT_EQ(packets[0][1] & 0x40, 0x40);
  EXPECT_EQ(packets[1][1] & 0x40, 0x00);
  // Byte 3 holds the payload-only flag 0x10 plus the counter, so 14 gives 0x1E and 15 gives 0x1F.
  EXPECT_EQ(packets[0][3], 0x1E);
  EXPECT_EQ(packets[1][3], 0x1F);
  EXPECT_EQ(packets[0][4], 0);  // pointer field
  const auto back = FirstSection(AsPackets(packets), 0x30);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->crcOk);
  // The body leaves out the 8 header bytes and the 4-byte CRC, hence 12 bytes fewer than the
  // section.
  EXPECT_EQ(back->body.size(), pmt.size() - 12);
  EXPECT_EQ(packets[1].back(), 0xFF);  // stuffing after the section
}

}  // namespace
}  // namespace dvb::sim
