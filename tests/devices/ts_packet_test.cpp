/*
 * Unit tests for the byte-level packet helpers. They cover PCR encoding, reading and in-place
 * rewriting, the payload offset after the adaptation field, and PES timestamp encoding and
 * shifting across kPtsWrap. They also cover MulDiv on products wider than 64 bits, PcrDistance
 * across kPcrWrap and continuity-counter writes. Each test builds a 188-byte array by hand and
 * compares exact bytes.
 */
#include "devices/sim/ts_packet.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace dvb::sim {
namespace {

using Bytes = std::array<std::uint8_t, 188>;

// Builds a packet for PID 0x100 with payload start set and a 7-byte adaptation field. The field
// holds the flags byte with the PCR flag 0x10, then the 6 PCR bytes from byte 6; the rest of the
// packet stays 0xFF.
Bytes PacketWithPcr(std::int64_t pcr) {
  Bytes p{};
  p.fill(0xFF);
  p[0] = 0x47;
  p[1] = 0x41;
  p[2] = 0x00;
  p[3] = 0x35;  // adaptation and payload, counter 5
  p[4] = 7;
  p[5] = 0x10;
  EncodePcr(p.data() + 6, pcr);
  return p;
}

TEST(SimTsPacket, PcrEncodesBaseReservedBitsAndExtension) {
  // base 0x123456789, extension 0x123
  const std::int64_t pcr = 0x123456789LL * 300 + 0x123;
  const Bytes p = PacketWithPcr(pcr);
  // The base shifted right by 1 is 0x91A2B3C4, which gives the first four bytes. Its low bit 1,
  // the six reserved 1 bits and the extension's top bit 1 make 0xFF. The extension's low byte is
  // 0x23.
  const std::uint8_t expected[] = {0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0x23};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + i], expected[i]) << "byte " << i;
  EXPECT_EQ(ReadPcr(p.data()), pcr);
}

TEST(SimTsPacket, WritePcrWrapsAndLeavesTheRestAlone) {
  Bytes p = PacketWithPcr(1000);
  const Bytes before = p;
  ASSERT_TRUE(WritePcr(p.data(), kPcrWrap + 77));
  EXPECT_EQ(ReadPcr(p.data()), 77);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Only the six PCR bytes, 6 to 11, may change.
    if (i < 6 || i >= 12) {
      EXPECT_EQ(p[i], before[i]) << "byte " << i;
    }
  }
}

TEST(SimTsPacket, NoPcrWithoutTheFlagOrWithAShortAdaptationField) {
  Bytes p = PacketWithPcr(1000);
  // Each change must hide the PCR: clearing the PCR flag, a length of 6 (one short of the flags
  // byte plus PCR), and dropping the adaptation field.
  p[5] = 0x00;
  EXPECT_FALSE(ReadPcr(p.data()));
  EXPECT_FALSE(WritePcr(p.data(), 5));
  p = PacketWithPcr(1000);
  p[4] = 6;
  EXPECT_FALSE(ReadPcr(p.data()));
  p = PacketWithPcr(1000);
  p[3] = 0x15;  // payload only: bytes 4.. are payload
  EXPECT_FALSE(ReadPcr(p.data()));
}

TEST(SimTsPacket, PayloadOffsetFollowsTheAdaptationField) {
  struct Case {
    std::uint8_t flags;
    std::uint8_t adaptationLength;
    int offset;
  };
  const Case cases[] = {
      {0x10, 0, 4},      // payload only
      {0x30, 7, 12},     // adaptation of 7 bytes, then payload
      {0x30, 183, 188},  // all adaptation, no room for payload
      {0x30, 200, 188},  // malformed: past the packet
      {0x20, 183, 188},  // adaptation only
      {0x00, 0, 188},    // reserved: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "flags " << int(c.flags) << " length " << int(c.adaptationLength));
    Bytes p{};
    p[0] = 0x47;
    p[3] = c.flags;
    p[4] = c.adaptationLength;
    EXPECT_EQ(PayloadOffset(p.data()), c.offset);
  }
}

TEST(SimTsPacket, TimestampKeepsPrefixAndMarkerBits) {
  std::uint8_t five[5];
  // Bits 32 to 30 of 0x1DEADBEEF are 7. Prefix 2 in the top nibble, 7 << 1 and marker bit 1 give
  // 0x2F. The other two marker bits end bytes 2 and 4.
  EncodeTimestamp(five, 2, 0x1DEADBEEF);
  const std::uint8_t expected[] = {0x2F, 0x7A, 0xB7, 0x7D, 0xDF};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(five[i], expected[i]) << "byte " << i;
  EXPECT_EQ(DecodeTimestamp(five), 0x1DEADBEEF);
}

Bytes PesPacket(std::uint8_t streamId, bool dts, std::int64_t pts) {
  Bytes p{};
  p.fill(0xAA);
  p[0] = 0x47;
  p[1] = 0x41;
  p[2] = 0x01;
  p[3] = 0x10;
  const std::uint8_t header[] = {0,
                                 0,
                                 1,
                                 streamId,
                                 0,
                                 0,
                                 0x80,
                                 static_cast<std::uint8_t>(dts ? 0xC0 : 0x80),
                                 static_cast<std::uint8_t>(dts ? 10 : 5)};
  std::copy(std::begin(header), std::end(header), p.begin() + 4);
  // The 9-byte PES header starts at byte 4, so the PTS sits at byte 13 and a DTS, 3600 below it,
  // at byte 18.
  EncodeTimestamp(p.data() + 13, dts ? 3 : 2, pts);
  if (dts) EncodeTimestamp(p.data() + 18, 1, pts - 3600);
  return p;
}

TEST(SimTsPacket, ShiftsPtsAndDtsAroundTheWrap) {
  Bytes p = PesPacket(0xE0, true, kPtsWrap - 100);
  // The PTS crosses the wrap: kPtsWrap - 100 + 1000 becomes 900. The DTS starts at kPtsWrap - 3700
  // and moves to kPtsWrap - 2700 without wrapping.
  ASSERT_TRUE(ShiftPesTimestamps(p.data(), 1000));
  EXPECT_EQ(DecodeTimestamp(p.data() + 13), 900);
  EXPECT_EQ(DecodeTimestamp(p.data() + 18), kPtsWrap - 3700 + 1000);
  EXPECT_EQ(p[13] >> 4, 3);  // prefixes kept
  EXPECT_EQ(p[18] >> 4, 1);
  EXPECT_EQ(p[23], 0xAA);  // payload untouched
}

TEST(SimTsPacket, LeavesPacketsWithoutTimestampsAlone) {
  struct Case {
    const char* what;
    Bytes packet;
  };
  Bytes noStart = PesPacket(0xE0, false, 5000);
  // Each variant breaks one condition: payload start cleared, the third start-code byte changed,
  // or the PTS/DTS flags byte zeroed.
  noStart[1] = 0x01;
  Bytes noStartCode = PesPacket(0xE0, false, 5000);
  noStartCode[6] = 0x02;
  Bytes noPts = PesPacket(0xE0, false, 5000);
  noPts[11] = 0x00;
  const Case cases[] = {
      {"no payload unit start", noStart},
      {"no start code", noStartCode},
      {"padding stream", PesPacket(0xBE, false, 5000)},
      {"private stream 2", PesPacket(0xBF, false, 5000)},
      {"no PTS flag", noPts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes p = c.packet;
    EXPECT_FALSE(ShiftPesTimestamps(p.data(), 1000));
    // A refused packet must be left exactly as it was.
    EXPECT_EQ(p, c.packet);
  }
}

TEST(SimTsPacket, MulDivSurvivesProductsBeyond64Bits) {
  // big * 6 overflows int64 even though the result, big * 3, fits.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() / 3;
  EXPECT_EQ(MulDiv(big, 6, 2), big * 3);
  EXPECT_EQ(MulDiv(7, 10, 3), 23);  // rounded down
  // PcrDistance is the forward distance modulo kPcrWrap: from kPcrWrap - 10 to 5 is 15, and the
  // other way round it is kPcrWrap - 15.
  EXPECT_EQ(PcrDistance(kPcrWrap - 10, 5), 15);
  EXPECT_EQ(PcrDistance(5, kPcrWrap - 10), kPcrWrap - 15);
}

TEST(SimTsPacket, ContinuityCounterStaysInItsNibble) {
  Bytes p{};
  p[3] = 0x3A;
  // Only the low nibble of 0x17, which is 7, is written; the flags nibble 0x3 of byte 3 stays.
  SetContinuityCounter(p.data(), 0x17);
  EXPECT_EQ(p[3], 0x37);
  EXPECT_EQ(ContinuityCounter(p.data()), 7);
}

}  // namespace
}  // namespace dvb::sim
