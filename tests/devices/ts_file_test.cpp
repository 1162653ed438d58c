/*
 * Tests for ExtractPackets and LoadTsFile. ExtractPackets gets in-memory bytes with planted damage
 * and must keep the packets that lie on the 188-byte grid and report how many bytes it skipped. It
 * must also refuse data where too few packets are found. LoadTsFile must load a clean recording
 * unchanged. When it fails, it must leave no packets and give an error naming both the file and
 * the reason.
 */
#include "devices/sim/ts_file.h"

#include <gtest/gtest.h>

#include "tests/devices/ts_test_util.h"

namespace dvb::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// n packets whose second byte numbers them, so the test can tell which ones were kept.
Bytes Numbered(int n) {
  Bytes b(static_cast<std::size_t>(n) * 188, 0x00);
  for (int i = 0; i < n; ++i) {
    b[static_cast<std::size_t>(i) * 188] = 0x47;
    // Byte 2 holds the index that Kept reads back; it wraps after 255, which no case here reaches.
    b[static_cast<std::size_t>(i) * 188 + 2] = static_cast<std::uint8_t>(i);
  }
  return b;
}

std::vector<int> Kept(const TsFileLoad& load) {
  std::vector<int> kept;
  for (std::size_t i = 0; i < load.PacketCount(); ++i) {
    // Every kept packet must start with the sync byte.
    EXPECT_EQ(load.packets[i * 188], 0x47);
    kept.push_back(load.packets[i * 188 + 2]);
  }
  return kept;
}

TEST(SimTsFile, FindsThePacketGridAroundDamage) {
  struct Case {
    const char* what;
    Bytes data;
    std::vector<int> kept;
    std::size_t skipped;
  };
  Bytes prefix = Numbered(8);
  // These are 0x47 bytes with no packet 188 bytes later; all 5 must be skipped before the grid
  // starts.
  prefix.insert(prefix.begin(), {0x47, 0x12, 0x47, 0x00, 0x47});  // false syncs first
  Bytes lost = Numbered(8);
  // Packet 3 becomes 187 bytes long, so its bytes are skipped and packets 4 to 7 are found again
  // one byte earlier.
  lost.erase(lost.begin() + 3 * 188 + 100);  // packet 3 one byte short
  Bytes tail = Numbered(4);
  // These 3 trailing bytes are too few for a packet and are counted as skipped.
  tail.insert(tail.end(), {0x47, 0x01, 0x02});  // cut last packet
  const Case cases[] = {
      {"clean", Numbered(6), {0, 1, 2, 3, 4, 5}, 0},
      {"garbage before the first packet", prefix, {0, 1, 2, 3, 4, 5, 6, 7}, 5},
      {"a byte lost inside a packet", lost, {0, 1, 2, 4, 5, 6, 7}, 187},
      {"a cut packet at the end", tail, {0, 1, 2, 3}, 3},
      {"one packet", Numbered(1), {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TsFileLoad load = ExtractPackets(c.data.data(), c.data.size());
    EXPECT_TRUE(load.ok);
    EXPECT_EQ(Kept(load), c.kept);
    EXPECT_EQ(load.skippedBytes, c.skipped);
  }
}

TEST(SimTsFile, RefusesWhatIsNotATransportStream) {
  struct Case {
    const char* what;
    Bytes data;
  };
  Bytes text(2000, 'a');
  Bytes mostlyJunk(3000, 0x00);
  // This places two valid packets, 376 bytes, inside 3000 bytes, which is too little to accept.
  std::copy_n(Numbered(2).begin(), 376, mostlyJunk.begin() + 1000);  // two packets in junk
  const Case cases[] = {
      {"text", text},
      {"shorter than a packet", Bytes(100, 0x47)},
      {"mostly junk", mostlyJunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ExtractPackets(c.data.data(), c.data.size()).ok);
  }
}

TEST(SimTsFile, LoadFailuresNameTheFileAndTheReason) {
  test::TempFolder folder;
  const std::string empty = folder.Write("empty.ts", std::string());
  const std::string junk = folder.Write("junk.ts", std::string(5000, 'x'));
  // The file holds 20 packets, 3760 bytes, against a limit of 10 * 188 = 1880 in the last case.
  const std::string big = folder.Write("big.ts", Numbered(20));
  struct Case {
    std::string path;
    std::uint64_t maxBytes;
    std::string reason;
  };
  const Case cases[] = {
      {folder.Path() + "missing.ts", kMaxTsFileBytes, "cannot open"},
      {folder.Path(), kMaxTsFileBytes, "cannot open"},  // a folder
      {empty, kMaxTsFileBytes, "is empty"},
      {junk, kMaxTsFileBytes, "is not a transport stream"},
      {big, 10 * 188, "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const TsFileLoad load = LoadTsFile(c.path, c.maxBytes);
    EXPECT_FALSE(load.ok);
    EXPECT_TRUE(load.packets.empty());
    EXPECT_NE(load.error.find(c.reason), std::string::npos) << load.error;
    // Every failure message must contain the path it was given.
    EXPECT_NE(load.error.find(c.path), std::string::npos) << load.error;
  }
}

TEST(SimTsFile, LoadsARecording) {
  test::TempFolder folder;
  const Bytes rec = test::MakeRecording({});
  const TsFileLoad load = LoadTsFile(folder.Write("rec.ts", rec));
  ASSERT_TRUE(load.ok) << load.error;
  // A clean recording must come back byte for byte.
  EXPECT_EQ(load.packets, rec);
}

}  // namespace
}  // namespace dvb::sim
