/*
 * Covers loading and saving the server's settings file and the traffic-rate arithmetic, all
 * through the global ServerStatus(). For each test, the fixture points ServerStatus().ConfigPath
 * at server.cfg inside a fresh temporary folder. Afterwards it puts back the saved path and a
 * default ServerConfig, and removes the folder. Load writes a [Settings] section and calls
 * LoadServerConfig, which fills ServerStatus().Config. SaveServerConfig takes a group number and
 * writes that group's keys into the existing file. The rate tests drive RateKBps and
 * ComputeRatesAt against the counters in ServerStatus().Traffic.
 */
#include "server/core/server_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/module_path.h"
#include "server/core/server_status.h"

namespace dvb {
namespace {

namespace fs = std::filesystem;

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "srvcfg-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer. A null
    // result means no folder was made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/server.cfg";
    // The path is saved before it is redirected; TheFileIsTheProgramPathWithCfg checks this saved
    // value as the program's default.
    savedPath_ = ServerStatus().ConfigPath;
    ServerStatus().ConfigPath = path_;
  }
  void TearDown() override {
    ServerStatus().ConfigPath = savedPath_;
    // Resetting the global config keeps values set by one test from reaching the next.
    ServerStatus().Config = ServerConfig{};
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // The stream truncates on open, so the file holds exactly the given text.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ServerConfig Load(const std::string& settings) {
    Write("[Settings]\n" + settings);
    LoadServerConfig();
    return ServerStatus().Config;
  }

  std::string folder_;
  std::string path_;
  std::string savedPath_;
};

TEST_F(ServerConfigTest, TheFileIsTheProgramPathWithCfg) {
  // The default settings file is the program's own path with its extension replaced by .cfg.
  EXPECT_EQ(savedPath_, ReplaceExtension(ProgramPath(), ".cfg"));
  // This holds only when the test binary is named core_config_tests.
  EXPECT_EQ(fs::path(savedPath_).filename(), "core_config_tests.cfg");
  EXPECT_EQ(ServerStatus().PluginFolder, FolderOf(ProgramPath()) + "Devices/");
}

TEST_F(ServerConfigTest, NoFileGivesTheDefaults) {
  ServerStatus().Config.Srv_PortCmd = "1";  // proves the load replaced it
  LoadServerConfig();
  const ServerConfig& c = ServerStatus().Config;
  EXPECT_EQ(c.Int_DeviceLIB, "");
  EXPECT_EQ(c.Int_DeviceIID, "");
  EXPECT_EQ(c.Int_DeviceTYP, 0);
  EXPECT_FALSE(c.Run_AutoSrv);
  EXPECT_FALSE(c.Run_Minimiz);
  EXPECT_EQ(c.Srv_BindTo, "0.0.0.0");
  EXPECT_EQ(c.Srv_PortCmd, "37000");
  EXPECT_EQ(c.Srv_PortDat, "37001");
  EXPECT_EQ(c.Net_TxBufPk, 2048);
  EXPECT_FALSE(fs::exists(path_));  // reading never creates the file
}

TEST_F(ServerConfigTest, ReadsEveryKey) {
  const ServerConfig c = Load(
      "Int_DeviceLIB=Dev_Sim.int\nInt_DeviceIID=sim-s\nInt_DeviceTYP=3\nRun_AutoSrv=1\n"
      "Run_Minimiz=1\nSrv_BindTo=127.0.0.1\nSrv_PortCmd=4000\nSrv_PortDat=4001\n"
      "Net_TxBufPk=4096\n");
  EXPECT_EQ(c.Int_DeviceLIB, "Dev_Sim.int");
  EXPECT_EQ(c.Int_DeviceIID, "sim-s");
  EXPECT_EQ(c.Int_DeviceTYP, 3);
  EXPECT_TRUE(c.Run_AutoSrv);
  EXPECT_TRUE(c.Run_Minimiz);
  EXPECT_EQ(c.Srv_BindTo, "127.0.0.1");
  EXPECT_EQ(c.Srv_PortCmd, "4000");
  EXPECT_EQ(c.Srv_PortDat, "4001");
  EXPECT_EQ(c.Net_TxBufPk, 4096);
}

// Only "0" is false. Any other whole number is true, even with surrounding spaces. Words, an empty
// value and trailing text such as "1x" read as false.
TEST_F(ServerConfigTest, BooleansAreZeroOrAnyOtherNumber) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"0", false},   {"1", true},     {"7", true}, {"-1", true}, {" 1 ", true},
               {"yes", false}, {"true", false}, {"", false}, {"1x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value \"") + c.value + "\"");
    const ServerConfig config =
        Load(std::string("Run_AutoSrv=") + c.value + "\nRun_Minimiz=" + c.value + "\n");
    EXPECT_EQ(config.Run_AutoSrv, c.expected);
    EXPECT_EQ(config.Run_Minimiz, c.expected);
  }
}

// Text, an empty value, a fraction, and a number outside the 32-bit range all fall back to 0.
TEST_F(ServerConfigTest, IntegersThatAreNotNumbersReadAsTheDefault) {
  const struct {
    const char* value;
    std::int32_t expected;
  } cases[] = {{"2", 2}, {"-4", -4}, {"abc", 0}, {"", 0}, {"3.5", 0}, {"99999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value \"") + c.value + "\"");
    EXPECT_EQ(Load(std::string("Int_DeviceTYP=") + c.value + "\n").Int_DeviceTYP, c.expected);
  }
}

// Counts below 1024, including negative ones, rise to 1024, and a non-number gives the default
// 2048. Counts above kMaxTxBufPackets are cut to it: 11422785 packets of 188 bytes are 2147483580
// bytes, while one more packet reaches 2147483768, which is past INT32_MAX.
TEST_F(ServerConfigTest, QueueSizeIsKeptBetweenItsLimitsAndSizesTheQueue) {
  const struct {
    const char* value;
    std::int32_t packets;
  } cases[] = {
      {"500", 1024},
      {"-3", 1024},
      {"1024", 1024},
      {"4096", 4096},
      {"lots", 2048},
      {"11422785", 11422785},  // 2147483580 bytes, the largest count that fits
      {"11422786", kMaxTxBufPackets},
      {"99999999999999", kMaxTxBufPackets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Net_TxBufPk=") + c.value);
    EXPECT_EQ(Load(std::string("Net_TxBufPk=") + c.value + "\n").Net_TxBufPk, c.packets);
  }
  // Together these two checks pin kMaxTxBufPackets as the largest packet count whose byte size
  // fits a 32-bit int.
  EXPECT_LE(static_cast<long long>(kMaxTxBufPackets) * 188, INT32_MAX);
  EXPECT_GT((static_cast<long long>(kMaxTxBufPackets) + 1) * 188, INT32_MAX);

  for (const char* value : {"500", "4096"}) {
    SCOPED_TRACE(value);
    Load(std::string("Net_TxBufPk=") + value + "\n");
    // The queue's capacity becomes the packet count times 188 bytes. With "500", that is the
    // raised count of 1024.
    SizeSendQueue();
    EXPECT_EQ(ServerStatus().SendQueue.Capacity(), ServerStatus().Config.Net_TxBufPk * 188);
  }
  // The send queue is global and TearDown does not restore it, so its starting size is set back
  // here.
  ServerStatus().SendQueue.SetCapacity(kInitialQueueBytes);
}

TEST_F(ServerConfigTest, EmptyBindAddressMeansAllAddresses) {
  EXPECT_EQ(Load("Srv_BindTo=\n").Srv_BindTo, "0.0.0.0");
  EXPECT_EQ(Load("Srv_BindTo=10.1.2.3\n").Srv_BindTo, "10.1.2.3");
}

// Saving the run group writes only Run_AutoSrv and Run_Minimiz, as "1" and "0". Device keys,
// unknown keys and other sections stay as they were in the file, and keys that were absent, such
// as Srv_BindTo, are not added. The device-group save afterwards writes the three Int_Device keys
// and still leaves Srv_PortCmd alone.
TEST_F(ServerConfigTest, SavingTheRunGroupTouchesOnlyTheRunKeys) {
  Write(
      "[Other]\nKeep=yes\n[Settings]\nInt_DeviceLIB=Dev_Old.int\nInt_DeviceIID=old\n"
      "Int_DeviceTYP=2\nSrv_PortCmd=4000\nNet_TxBufPk=5000\nMine=1\n");
  ServerConfig& config = ServerStatus().Config;
  config = ServerConfig{};
  config.Int_DeviceLIB = "Dev_New.int";
  config.Int_DeviceIID = "new";
  config.Int_DeviceTYP = 4;
  config.Run_AutoSrv = true;
  config.Run_Minimiz = false;
  config.Srv_PortCmd = "9";
  config.Srv_BindTo = "10.0.0.1";
  config.Net_TxBufPk = 1024;
  ASSERT_TRUE(SaveServerConfig(CONFIG_RUN));

  IniFile ini;
  ASSERT_TRUE(ini.Load(path_));
  EXPECT_EQ(ini.GetString("Settings", "Run_AutoSrv", ""), "1");
  EXPECT_EQ(ini.GetString("Settings", "Run_Minimiz", ""), "0");
  EXPECT_EQ(ini.GetString("Settings", "Int_DeviceLIB", ""), "Dev_Old.int");
  EXPECT_EQ(ini.GetString("Settings", "Int_DeviceIID", ""), "old");
  EXPECT_EQ(ini.GetString("Settings", "Int_DeviceTYP", ""), "2");
  EXPECT_EQ(ini.GetString("Settings", "Srv_PortCmd", ""), "4000");
  EXPECT_EQ(ini.GetString("Settings", "Net_TxBufPk", ""), "5000");
  EXPECT_FALSE(ini.HasKey("Settings", "Srv_BindTo"));
  EXPECT_FALSE(ini.HasKey("Settings", "Srv_PortDat"));
  EXPECT_EQ(ini.GetString("Settings", "Mine", ""), "1");
  EXPECT_EQ(ini.GetString("Other", "Keep", ""), "yes");

  ASSERT_TRUE(SaveServerConfig(CONFIG_DEVICE));
  ASSERT_TRUE(ini.Load(path_));
  EXPECT_EQ(ini.GetString("Settings", "Int_DeviceLIB", ""), "Dev_New.int");
  EXPECT_EQ(ini.GetString("Settings", "Int_DeviceIID", ""), "new");
  EXPECT_EQ(ini.GetString("Settings", "Int_DeviceTYP", ""), "4");
  EXPECT_EQ(ini.GetString("Settings", "Srv_PortCmd", ""), "4000");
  EXPECT_EQ(ini.GetString("Other", "Keep", ""), "yes");
}

TEST_F(ServerConfigTest, SavingTheDeviceGroupLeavesTheRunKeys) {
  Write("[Settings]\nRun_AutoSrv=1\nRun_Minimiz=1\n");
  ServerStatus().Config = ServerConfig{};
  ServerStatus().Config.Int_DeviceLIB = "Dev_Test.int";
  ASSERT_TRUE(SaveServerConfig(CONFIG_DEVICE));
  LoadServerConfig();
  EXPECT_TRUE(ServerStatus().Config.Run_AutoSrv);
  EXPECT_TRUE(ServerStatus().Config.Run_Minimiz);
  EXPECT_EQ(ServerStatus().Config.Int_DeviceLIB, "Dev_Test.int");
  // The config was reset before the device save, so the saved Int_DeviceTYP is the default 0.
  EXPECT_EQ(ServerStatus().Config.Int_DeviceTYP, 0);
}

TEST_F(ServerConfigTest, AnotherGroupWritesNothingAndAMissingFileIsCreated) {
  Write("[Settings]\nRun_AutoSrv=0\n");
  const std::string before = Read();
  ServerStatus().Config.Run_AutoSrv = true;
  // Group numbers that are neither run nor device change nothing, yet still count as a successful
  // save.
  EXPECT_TRUE(SaveServerConfig(2));
  EXPECT_TRUE(SaveServerConfig(-1));
  EXPECT_EQ(Read(), before);

  // Without a file, saving creates one that LoadServerConfig can read back.
  fs::remove(path_);
  ASSERT_TRUE(SaveServerConfig(CONFIG_RUN));
  LoadServerConfig();
  EXPECT_TRUE(ServerStatus().Config.Run_AutoSrv);
}

TEST_F(ServerConfigTest, AnUnwritableFileIsReportedAsAFailedSave) {
  // The parent folder does not exist, so the file cannot be created.
  ServerStatus().ConfigPath = folder_ + "/no-such-folder/server.cfg";
  EXPECT_FALSE(SaveServerConfig(CONFIG_DEVICE));
}

// Rates: KB/s with the division by 1024 first, halves rounded to the even neighbour.
TEST(TrafficRateTest, KilobytesPerSecond) {
  const struct {
    std::uint64_t bytes;
    std::int32_t ms;
    std::int64_t rate;
  } cases[] = {
      {5'242'880, 2500, 2048},                // 2 MiB/s whatever the interval
      {2'097'152, 1000, 2048}, {1023, 1, 0},  // below one KB counts nothing
      {999'999, 0, 0},                        // no time passed
      {1024, 2000, 0},                        // 0.5 -> 0
      {3 * 1024, 2000, 2},                    // 1.5 -> 2
      {5 * 1024, 2000, 2},                    // 2.5 -> 2
      {7 * 1024, 2000, 4},                    // 3.5 -> 4
      {2047, 1000, 1},                        // 1.999 KB is 1 KB
      {10 * 1024, 3000, 3},                   // 3.33 -> 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes in " + std::to_string(c.ms) + " ms");
    EXPECT_EQ(RateKBps(c.bytes, c.ms), c.rate);
  }
}

// Each rate comes from the counter minus its snapshot, divided by the time since RateClock. The
// call then moves the snapshots to the counters and RateClock to the given time. Here, 2621440
// passed bytes are 2560 KB, and over 2.5 s that gives 1024.
TEST(TrafficRateTest, ComputeRatesUsesAndMovesTheSnapshots) {
  TrafficCounters& t = ServerStatus().Traffic;
  ResetTraffic();
  const Ticks start = t.RateClock.load();
  t.RecvBytes = 5'242'880;
  t.PassedBytes = 2'621'440;
  t.SentBytes = 1023;
  // This is two and a half seconds after the reset in clock ticks, matching the 2500 ms case of
  // the table above.
  const Ticks later = start + kTicksPerSecond * 5 / 2;
  ComputeRatesAt(later);
  EXPECT_EQ(t.RecvRate.load(), 2048);
  EXPECT_EQ(t.PassedRate.load(), 1024);
  EXPECT_EQ(t.SentRate.load(), 0);
  EXPECT_EQ(t.RecvSnapshot.load(), 5'242'880u);
  EXPECT_EQ(t.SentSnapshot.load(), 1023u);
  EXPECT_EQ(t.RateClock.load(), later);

  // More traffic over one more second; only the difference counts.
  t.RecvBytes = 5'242'880 + 1'048'576;
  ComputeRatesAt(later + kTicksPerSecond);
  // Only the added 1048576 bytes, which are 1024 KB, count over the one extra second. The passed
  // counter did not move, so its rate is 0.
  EXPECT_EQ(t.RecvRate.load(), 1024);
  EXPECT_EQ(t.PassedRate.load(), 0);

  // Twice within the same millisecond: every rate is 0.
  t.RecvBytes = t.RecvBytes.load() + 1'048'576;
  const Ticks now = t.RateClock.load();
  // No time has passed since the last computation, so every rate is 0.
  ComputeRatesAt(now);
  EXPECT_EQ(t.RecvRate.load(), 0);
}

TEST(TrafficRateTest, ResetsClearWhatTheySay) {
  TrafficCounters& t = ServerStatus().Traffic;
  t.RecvBytes = 1;
  t.PassedBytes = 2;
  t.SentBytes = 3;
  t.DroppedBytes = 4;
  t.RecvSnapshot = 5;
  t.SentRate = 6;
  // Only the dropped counter is cleared; the other counters keep their values.
  ResetDroppedBytes();
  EXPECT_EQ(t.DroppedBytes.load(), 0u);
  EXPECT_EQ(t.RecvBytes.load(), 1u);
  EXPECT_EQ(t.SentBytes.load(), 3u);

  const Ticks before = NowTicks();
  // Clears the byte counters and the snapshots, and restarts RateClock at the current time or
  // later.
  ResetTraffic();
  EXPECT_EQ(t.RecvBytes.load(), 0u);
  EXPECT_EQ(t.PassedBytes.load(), 0u);
  EXPECT_EQ(t.SentBytes.load(), 0u);
  EXPECT_EQ(t.RecvSnapshot.load(), 0u);
  EXPECT_GE(t.RateClock.load(), before);
}

}  // namespace
}  // namespace dvb
