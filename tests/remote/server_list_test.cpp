/*
 * Tests the server-list parsing. ParseDeviceType and ParsePort are checked against tables of input
 * texts, and LoadServerList is run on temporary files. Each file test writes its text and loads it
 * into a table prefilled with stale entries, then compares slots with ServerEntry values. This
 * shows which slot a section fills and that every other slot is reset. The cases cover section
 * names, default ports, bad keys that empty a slot, texts that are cut short, and files that are
 * missing or unreadable.
 */
#include "plugin_remote/server_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace dvb::remote {
namespace {

// The table fixes the accepted spellings. Surrounding blanks and letter case do not matter. "-3"
// yields 3 while "--3" yields -3. "A-TSC" and "DVBS-" are accepted while "D-V-B-S" and "DVB-S2"
// are not. Unknown, empty or overflowing text yields 0.
TEST(ServerListDeviceType, Table) {
  const struct {
    const char* text;
    std::int32_t type;
  } cases[] = {
      {"DVBS", 1}, {"DVB-S", 1},     {"  dvb-s \t", 1}, {"dvbc", 2},        {"DVB-T", 3},
      {"ATSC", 4}, {"1", 1},         {"4", 4},          {"7", 7},           {"-3", 3},
      {"--3", -3}, {"D-V-B-S", 0},   {"DVB-S2", 0},     {"DVBS-", 1},       {"", 0},
      {"   ", 0},  {"satellite", 0}, {"0", 0},          {"99999999999", 0}, {"A-TSC", 4},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the input text to any failure, since the loop would otherwise only report
    // the line of the EXPECT.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDeviceType(c.text), c.type);
  }
}

// 0 is the rejection value. Out-of-range ports (0, 65536, -1), empty text, trailing letters, hex
// notation and a value past 32 bits all give 0, while blanks and tabs around the digits are
// accepted.
TEST(ServerListPort, Table) {
  const struct {
    const char* text;
    std::int32_t port;
  } cases[] = {
      {"37000", 37000}, {" 37000 ", 37000}, {"\t1\t", 1},      {"65535", 65535},
      {"65536", 0},     {"0", 0},           {"-1", 0},         {"", 0},
      {"80a", 0},       {"0x50", 0},        {"4294967297", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePort(c.text), c.port);
  }
}

class ServerListFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file name contains the test's name so each test uses its own file. The remove clears any
    // file a previous run left behind.
    path_ = ::testing::TempDir() + "servers_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Writes the file and loads it into a table that holds leftovers of an earlier load.
  ServerTable Load(const std::string& text) {
    std::ofstream(path_) << text;
    ServerTable table;
    // Every slot starts with a stale, non-empty entry, so a slot that reads as default afterwards
    // proves the load reset it.
    table.fill(ServerEntry{9, "stale", "stale", 1, 2, 3});
    LoadServerList(path_, table);
    return table;
  }

  // Counts the slots whose IsValid holds, to show that a load filled exactly the expected number
  // of slots.
  static int ValidCount(const ServerTable& table) {
    int n = 0;
    for (const auto& e : table) n += e.IsValid() ? 1 : 0;
    return n;
  }

  std::string path_;
};

// Section number 3 fills index 2. The first field holds the parsed device type, DVBC giving 2, and
// OptPktSize 1316 is kept as written.
TEST_F(ServerListFile, OnlyServer3FillsSlotTwo) {
  const ServerTable t = Load(
      "[Server3]\nDeviceType=DVBC\nDeviceName=Cable\nServerAddr=10.1.2.3\n"
      "ServerPort=4000\nDataTxPort=4001\nOptPktSize=1316\n");
  EXPECT_EQ(ValidCount(t), 1);
  EXPECT_EQ(t[2], (ServerEntry{2, "Cable", "10.1.2.3", 4000, 4001, 1316}));
  EXPECT_EQ(t[0], ServerEntry{});  // the stale content is gone
}

// Section and key names match regardless of case and values are trimmed. Absent ServerPort and
// DataTxPort become 37000 and 37001, and an absent OptPktSize becomes 0.
TEST_F(ServerListFile, MissingPortsTakeTheDefaults) {
  const ServerTable t =
      Load("[server1]\ndevicetype = DVB-T \nDeviceName=  Roof  \nServerAddr= tuner.lan \n");
  EXPECT_EQ(t[0], (ServerEntry{3, "Roof", "tuner.lan", 37000, 37001, 0}));
}

// A bad or zero port, a missing or unknown type, a blank name or a missing address invalidates the
// slot and leaves it equal to a default ServerEntry. A trimmed port and an unreadable OptPktSize
// keep the entry valid.
TEST_F(ServerListFile, EachBrokenKeyEmptiesItsSlot) {
  const std::string good = "DeviceType=DVBS\nDeviceName=N\nServerAddr=h\n";
  const struct {
    const char* what;
    std::string section;
    bool valid;
  } cases[] = {
      {"port above 65535", good + "ServerPort=65536\n", false},
      {"data port above 65535", good + "DataTxPort=70000\n", false},
      {"empty port value", good + "ServerPort=\n", false},
      {"empty data port value", good + "DataTxPort=\n", false},
      {"port zero", good + "ServerPort=0\n", false},
      {"blanks around the port", good + "ServerPort=  4100  \n", true},
      {"no type", "DeviceName=N\nServerAddr=h\n", false},
      {"unknown type", "DeviceType=DVB-S2\nDeviceName=N\nServerAddr=h\n", false},
      {"blank name", "DeviceType=1\nDeviceName=   \nServerAddr=h\n", false},
      {"no address", "DeviceType=1\nDeviceName=N\n", false},
      {"garbage pkt size", good + "OptPktSize=lots\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ServerTable t = Load("[Server1]\n" + c.section);
    EXPECT_EQ(t[0].IsValid(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(t[0], ServerEntry{});
    }
  }
  // The two valid cases are loaded again to check the values themselves: the trimmed port reads as
  // 4100 and the unreadable packet size falls back to 0.
  EXPECT_EQ(Load("[Server1]\n" + good + "ServerPort=  4100  \n")[0].ServerPort, 4100);
  EXPECT_EQ(Load("[Server1]\n" + good + "OptPktSize=lots\n")[0].OptPktSize, 0);
}

// Type 7 is accepted as written, although the parse table above only names types 1 to 4.
TEST_F(ServerListFile, TypeSevenIsListedAsItStands) {
  const ServerTable t = Load("[Server8]\nDeviceType=7\nDeviceName=Odd\nServerAddr=h\n");
  EXPECT_EQ(t[7].DeviceType, 7);
  EXPECT_TRUE(t[7].IsValid());
}

// Names are cut to 128 characters and addresses to 255.
TEST_F(ServerListFile, LongTextsAreCut) {
  const std::string name(200, 'n');
  const std::string addr(300, 'a');
  const ServerTable t =
      Load("[Server1]\nDeviceType=1\nDeviceName=" + name + "\nServerAddr=" + addr + "\n");
  EXPECT_EQ(t[0].DeviceName, name.substr(0, 128));
  EXPECT_EQ(t[0].ServerAddr, addr.substr(0, 255));
}

// [Server0], [Server9], a bare [Server] and an unrelated section fill no slot, even with a
// complete, valid body.
TEST_F(ServerListFile, OtherSectionsAndNumbersAreIgnored) {
  const std::string body = "DeviceType=1\nDeviceName=N\nServerAddr=h\n";
  const ServerTable t =
      Load("[Server0]\n" + body + "[Server9]\n" + body + "[Server]\n" + body + "[Other]\n" + body);
  EXPECT_EQ(ValidCount(t), 0);
}

// A missing file must still clear a prefilled table. The generated bytes and the malformed
// brackets and keys then go through the same load, and each must leave no valid slot.
TEST_F(ServerListFile, MissingOrGarbageFileGivesAnEmptyTable) {
  ServerTable t;
  t.fill(ServerEntry{1, "x", "y", 1, 1, 0});
  LoadServerList(path_ + ".absent", t);
  EXPECT_EQ(ValidCount(t), 0);
  std::string garbage;
  // 131 is odd, so i * 131 + 7 modulo 256 runs through every byte value once in each 256
  // characters, giving the same 4096 bytes on every run.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
  EXPECT_EQ(ValidCount(Load(garbage)), 0);
  EXPECT_EQ(ValidCount(Load("[Server1\nDeviceType==1\n=\n[[Server2]]\n")), 0);
}

}  // namespace
}  // namespace dvb::remote
