/*
 * Checks the helpers for fixed-size text fields, device-type names and the PID of a TS packet.
 * WriteText and ReadText work on char arrays of known size and need no terminator.
 */
#include <gtest/gtest.h>

#include <string>

#include "contract/dvb_plugin.h"

namespace dvb {
namespace {

// Guard arrays filled with 0x55 on both sides catch any write outside the 8-byte field. A short
// text is zero-padded to the field's end, and a long one is cut to 8 bytes with no terminator.
TEST(TextFields, WriteCutsPadsAndStaysInsideTheField) {
  struct {
    char before[4];
    char field[8];
    char after[4];
  } guard;
  std::memset(&guard, 0x55, sizeof guard);

  WriteText(guard.field, "abc");
  EXPECT_EQ(std::string(guard.field, 3), "abc");
  for (int i = 3; i < 8; ++i) EXPECT_EQ(guard.field[i], 0) << i;

  WriteText(guard.field, "0123456789");
  EXPECT_EQ(std::string(guard.field, 8), "01234567");
  for (char c : guard.before) EXPECT_EQ(c, 0x55);
  for (char c : guard.after) EXPECT_EQ(c, 0x55);
}

TEST(TextFields, ReadStopsAtNulOrFieldEnd) {
  char field[128];
  WriteText(field, std::string(128, 'x'));
  EXPECT_EQ(ReadText(field), std::string(128, 'x'));  // no terminator, all 128 taken
  WriteText(field, "Tuner");
  EXPECT_EQ(ReadText(field), "Tuner");
  field[0] = 0;
  EXPECT_EQ(ReadText(field), "");
}

// Values outside the four known types, here 0 and 5, map to an empty text.
TEST(TextFields, DeviceTypeTexts) {
  EXPECT_EQ(DeviceTypeText(DT_DVBS), "DVBS");
  EXPECT_EQ(DeviceTypeText(DT_DVBC), "DVBC");
  EXPECT_EQ(DeviceTypeText(DT_DVBT), "DVBT");
  EXPECT_EQ(DeviceTypeText(DT_ATSC), "ATSC");
  EXPECT_EQ(DeviceTypeText(0), "");
  EXPECT_EQ(DeviceTypeText(5), "");
}

// The PID is the low 5 bits of byte 1 followed by byte 2. 0xFF,0xFF gives 0x1FFF = 8191, and
// 0x40,0x00 gives 0 because its only set bit is a flag.
TEST(TsPacket, PidIgnoresTheThreeFlagBits) {
  const std::uint8_t packet[4] = {0x47, 0xFF, 0xFF, 0x10};
  EXPECT_EQ(TsPid(packet), 8191);
  const std::uint8_t pat[4] = {0x47, 0x40, 0x00, 0x10};
  EXPECT_EQ(TsPid(pat), 0);
  const std::uint8_t pid256[4] = {0x47, 0x01, 0x00, 0x10};
  EXPECT_EQ(TsPid(pid256), 256);
}

}  // namespace
}  // namespace dvb
