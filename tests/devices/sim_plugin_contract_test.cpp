// The contract as a host sees it: Dev_Sim.int loaded from disk and driven through its export.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/devices/plugin_fixture.h"

namespace dvb::sim::test {
namespace {

// Transponders of the tests: a recording on satellite (horizontal), and the synthetic stream on
// cable; both with their own signal figures.
std::string TwoTransponders(const TempFolder& folder) {
  // The recording uses the default plan and lies beside the settings file, so File=rec.ts resolves
  // to it.
  folder.Write("rec.ts", MakeRecording({}));
  return "[Transponder1]\nDeviceType=DVBS\nFrequency=12188000\nPolarity=H\nFile=rec.ts\n"
         "Level=71\nQuality=93\n"
         "[Transponder2]\nDeviceType=DVBC\nFrequency=474000\nLevel=64\nQuality=88\n";
}

// Empty subclass so that these tests are grouped under SimPlugin.
class SimPlugin : public SimPluginTest {};

TEST_F(SimPlugin, EnumeratesTwoDevicesOnAFreshModule) {
  Load("");
  DvbDeviceList list;
  // The 0xAB fill marks every byte the plug-in leaves untouched.
  std::memset(&list, 0xAB, sizeof list);
  ASSERT_EQ(Call(DC_ENUM_DEVICES, &list), DR_OK);
  // An empty settings text still gives two devices: one satellite, one cable.
  ASSERT_EQ(list.Count, 2u);
  EXPECT_EQ(list.Entries[0].DeviceType, DT_DVBS);
  EXPECT_EQ(ReadText(list.Entries[0].DeviceId), kSatId);
  EXPECT_EQ(list.Entries[1].DeviceType, DT_DVBC);
  EXPECT_EQ(ReadText(list.Entries[1].DeviceId), kCableId);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(list.Entries[i].Reserved, 0);
    EXPECT_FALSE(ReadText(list.Entries[i].Name).empty());
  }
  // Entries past Count stay as the host passed them.
  const auto* rest = reinterpret_cast<const std::uint8_t*>(&list.Entries[2]);
  // The 6 entries after the first two must keep the 0xAB fill in every byte.
  for (std::size_t i = 0; i < 6 * sizeof(DvbDeviceEntry); ++i) ASSERT_EQ(rest[i], 0xAB);
}

TEST_F(SimPlugin, PluginInfoFillsEveryField) {
  Load("");
  DvbPluginInfo info;
  // The 0xCD fill shows any field left unwritten.
  std::memset(&info, 0xCD, sizeof info);
  ASSERT_EQ(Call(DC_GET_PLUGIN_INFO, &info), DR_OK);
  EXPECT_FALSE(ReadText(info.Vendor).empty());
  EXPECT_FALSE(ReadText(info.Description).empty());
  EXPECT_EQ(info.Reserved, 0u);
  for (char c : info.WebAddress) ASSERT_EQ(c, 0);  // no address, a zeroed field
}

TEST_F(SimPlugin, NullParametersAnswer4BeforeAndAfterOpen) {
  Load("");
  const std::uint32_t commands[] = {DC_GET_PLUGIN_INFO, DC_ENUM_DEVICES,   DC_OPEN_DEVICE,
                                    DC_GET_DEVICE_NAME, DC_SET_PID_FILTER, DC_TUNE,
                                    DC_GET_SIGNAL,      DC_SEND_DISEQC,    DC_QUERY_0D,
                                    DC_QUERY_0F};
  // The same commands run once with no device open and once with a device open; null must be
  // rejected in both states.
  for (bool open : {false, true}) {
    if (open) {
      ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
    }
    g_log.Reset();
    for (std::uint32_t command : commands) {
      SCOPED_TRACE(::testing::Message() << std::hex << command << (open ? " open" : " closed"));
      EXPECT_EQ(Call(command, nullptr), DR_NULL_PARAM);
    }
    // Rejecting a null parameter writes no log line.
    EXPECT_EQ(g_log.Count(), 0u);
  }
  // The open device is still there and untouched.
  char name[128] = {};
  EXPECT_EQ(Call(DC_GET_DEVICE_NAME, name), DR_OK);
}

TEST_F(SimPlugin, UnassignedCodesAndTheSettingsWindowAnswer2) {
  Load("");
  // Codes outside the assigned set, and the settings window, are unsupported whatever parameter is
  // passed.
  const std::uint32_t codes[] = {0,          0x10000000, 0x1000000E,    0x10000010,
                                 0x20000002, 0xFFFFFFFF, DC_SHOW_CONFIG};
  // Zeroed scratch buffer; the final loop checks that no unsupported command wrote into it.
  std::uint32_t scratch[600] = {};
  for (bool open : {false, true}) {
    if (open) {
      ASSERT_EQ(Open(DT_DVBC, kCableId), DR_OK);
    }
    for (std::uint32_t code : codes) {
      SCOPED_TRACE(::testing::Message() << std::hex << code << (open ? " open" : " closed"));
      EXPECT_EQ(Call(code, scratch), DR_UNSUPPORTED);
      EXPECT_EQ(Call(code, nullptr), DR_UNSUPPORTED);
    }
  }
  for (std::uint32_t v : scratch) ASSERT_EQ(v, 0u);
}

TEST_F(SimPlugin, DeviceCommandsFailBeforeOpenAndLeaveBuffersAlone) {
  Load("");
  char name[128];
  std::memset(name, 'x', sizeof name);
  DvbSignalInfo signal;
  std::memset(&signal, 0xEE, sizeof signal);
  std::uint32_t value = 0xDEADBEEF;
  DvbTuneRequest tune{};
  DvbDiseqcCommand diseqc{3, {0xE0, 0x10, 0x38}};
  DvbPidRequest pid{kPidActionAdd, 0x100};
  // Each device command fails while no device is open.
  EXPECT_EQ(Call(DC_GET_DEVICE_NAME, name), DR_FAILED);
  EXPECT_EQ(Call(DC_SET_PID_FILTER, &pid), DR_FAILED);
  EXPECT_EQ(SetCallback(PacketToSink), DR_FAILED);
  EXPECT_EQ(SetCallback(nullptr), DR_FAILED);
  EXPECT_EQ(Call(DC_TUNE, &tune), DR_FAILED);
  EXPECT_EQ(Call(DC_GET_SIGNAL, &signal), DR_FAILED);
  EXPECT_EQ(Call(DC_SEND_DISEQC, &diseqc), DR_FAILED);
  EXPECT_EQ(Call(DC_QUERY_0D, &value), DR_FAILED);
  EXPECT_EQ(Call(DC_QUERY_0F, &value), DR_FAILED);
  // Closing with nothing open still succeeds.
  EXPECT_EQ(Call(DC_CLOSE_DEVICE, nullptr), DR_OK);
  for (char c : name) ASSERT_EQ(c, 'x');
  // Level still holds the 0xEE fill, so GET_SIGNAL wrote nothing.
  EXPECT_EQ(signal.Level, 0xEEEE);
  EXPECT_EQ(value, 0xDEADBEEFu);
}

TEST_F(SimPlugin, OpenChecksTypeAndId) {
  Load("");
  struct Case {
    std::uint16_t type;
    const char* id;
    std::int32_t result;
    const char* log;  // level-2 text expected, or null
  };
  // Types 0 and 5 are out of range and give DR_BAD_PARAM; a valid type without a matching device,
  // such as DVBT or a wrong id, gives DR_FAILED.
  const Case cases[] = {
      {DT_DVBS, kSatId, DR_OK, nullptr},
      {DT_DVBC, kCableId, DR_OK, nullptr},
      {0, kSatId, DR_BAD_PARAM, "device type 0"},
      {5, kCableId, DR_BAD_PARAM, "device type 5"},
      {DT_DVBC, kSatId, DR_FAILED, "no DVBC device with id \"SIM-DVBS-1\""},
      {DT_DVBS, "SIM-DVBS-9", DR_FAILED, "no DVBS device with id \"SIM-DVBS-9\""},
      {DT_DVBT, kSatId, DR_FAILED, "no DVBT device"},
      {DT_DVBS, "", DR_FAILED, "no DVBS device with id \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.id);
    g_log.Reset();
    EXPECT_EQ(Open(c.type, c.id), c.result);
    if (c.log != nullptr) {
      // Each failed open logs an error naming the rejected type or id.
      EXPECT_TRUE(g_log.Has(kLogError, c.log));
    }
    char name[128] = {};
    // After a failed open no device is open, so the name query fails as it does before any open.
    EXPECT_EQ(Call(DC_GET_DEVICE_NAME, name), c.result == DR_OK ? DR_OK : DR_FAILED);
    // Closing succeeds either way, so each case starts with no device open.
    EXPECT_EQ(Call(DC_CLOSE_DEVICE, nullptr), DR_OK);
  }
}

TEST_F(SimPlugin, DeviceNameIsTheEnumeratedName) {
  Load("");
  DvbDeviceList list{};
  ASSERT_EQ(Call(DC_ENUM_DEVICES, &list), DR_OK);
  for (std::uint32_t i = 0; i < list.Count; ++i) {
    const DvbDeviceEntry& e = list.Entries[i];
    // Every enumerated type and id pair must open.
    ASSERT_EQ(Open(e.DeviceType, ReadText(e.DeviceId)), DR_OK);
    char name[128];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(Call(DC_GET_DEVICE_NAME, name), DR_OK);
    // The name written back must equal the enumerated name.
    EXPECT_EQ(ReadText(name), ReadText(e.Name));
    EXPECT_EQ(Call(DC_CLOSE_DEVICE, nullptr), DR_OK);
  }
}

TEST_F(SimPlugin, TuneReachesListedTranspondersOnly) {
  Load(TwoTransponders(folder_));
  struct Case {
    std::uint16_t type;
    std::uint32_t frequency;
    std::uint32_t polarity;
    std::int32_t result;
    const char* log;
  };
  // 12191000 is 3000 kHz from the listed 12188000 and still tunes with no polarity given; vertical
  // at the exact frequency fails, and cable needs the exact 474000.
  const Case cases[] = {
      {DT_DVBS, 12188000, kPolarityHorizontal, DR_OK, "tuned 12188000 kHz: rec.ts"},
      {DT_DVBS, 12191000, 0, DR_OK, "paced by the PCR of PID 256"},
      {DT_DVBS, 12188000, kPolarityVertical, DR_FAILED, "no transponder at 12188000 kHz"},
      {DT_DVBS, 12300000, kPolarityHorizontal, DR_FAILED, "no transponder at 12300000 kHz"},
      {DT_DVBS, 474000, 0, DR_FAILED, "no transponder at 474000 kHz"},
      {DT_DVBC, 474000, 0, DR_OK, "synthetic stream"},
      {DT_DVBC, 474001, 0, DR_FAILED, "no transponder at frequency 474001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frequency);
    // Each case opens the device that matches its type and closes it at the end.
    ASSERT_EQ(Open(c.type, c.type == DT_DVBS ? kSatId : kCableId), DR_OK);
    g_log.Reset();
    EXPECT_EQ(Tune(c.frequency, c.polarity), c.result);
    // A successful tune logs at info level, a failed one at error level.
    EXPECT_TRUE(g_log.Has(c.result == DR_OK ? kLogInfo : kLogError, c.log));
    EXPECT_EQ(Call(DC_CLOSE_DEVICE, nullptr), DR_OK);
  }
}

TEST_F(SimPlugin, DiseqcAcceptsLengthsOneToSeven) {
  Load("");
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  // Only 0, 8 and 255 fall outside 1 to 7; the message bytes not listed are value-initialised to
  // zero.
  for (int length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 255}) {
    SCOPED_TRACE(length);
    DvbDiseqcCommand command{static_cast<std::uint8_t>(length), {0xE0, 0x10, 0x38, 0xF0}};
    EXPECT_EQ(Call(DC_SEND_DISEQC, &command), length >= 1 && length <= 7 ? DR_OK : DR_BAD_PARAM);
  }
}

TEST_F(SimPlugin, SignalFollowsTheTuning) {
  Load(TwoTransponders(folder_));
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  const auto signal = [this] {
    DvbSignalInfo s;
    std::memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(Call(DC_GET_SIGNAL, &s), DR_OK);
    // The Opaque bytes must be written as zero over the 0xEE fill.
    for (std::uint8_t b : s.Opaque) EXPECT_EQ(b, 0);
    return std::make_pair(s.Level, s.Quality);
  };
  // Before any tune, level and quality read 0.
  EXPECT_EQ(signal(), std::make_pair(std::uint16_t{0}, std::uint16_t{0}));  // not tuned
  ASSERT_EQ(Tune(12188000, kPolarityHorizontal), DR_OK);
  // The figures come from [Transponder1]: Level 71, Quality 93.
  EXPECT_EQ(signal(), std::make_pair(std::uint16_t{71}, std::uint16_t{93}));
  ASSERT_EQ(Tune(12300000), DR_FAILED);  // lost the lock
  EXPECT_EQ(signal(), std::make_pair(std::uint16_t{0}, std::uint16_t{0}));

  ASSERT_EQ(Open(DT_DVBC, kCableId), DR_OK);  // reopening closes the satellite tuner
  ASSERT_EQ(Tune(474000), DR_OK);
  // The figures come from [Transponder2]: Level 64, Quality 88.
  EXPECT_EQ(signal(), std::make_pair(std::uint16_t{64}, std::uint16_t{88}));
}

TEST_F(SimPlugin, QueriesWriteTheirValue) {
  Load("");
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  for (std::uint32_t command : {DC_QUERY_0D, DC_QUERY_0F}) {
    // The second word reveals any write past the 4-byte value.
    std::uint32_t value[2] = {0xDEADBEEF, 0xDEADBEEF};
    EXPECT_EQ(Call(command, value), DR_OK);
    EXPECT_EQ(value[0], 0u);
    EXPECT_EQ(value[1], 0xDEADBEEFu);  // 4 bytes only
  }
}

TEST_F(SimPlugin, PidRequestsAreChecked) {
  Load("");
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  // PIDs 0 to 8191 and kPidAll are accepted for adding.
  EXPECT_EQ(SetPid(kPidActionAdd, 0), DR_OK);
  EXPECT_EQ(SetPid(kPidActionAdd, 8191), DR_OK);
  EXPECT_EQ(SetPid(kPidActionAdd, kPidAll), DR_OK);
  EXPECT_EQ(SetPid(kPidActionRemove, kPidAll), DR_OK);
  EXPECT_EQ(SetPid(kPidActionRemove, 12), DR_OK);  // never added: nothing to do
  // PID 8193 is rejected, and actions 0 and 3 are neither add nor remove.
  EXPECT_EQ(SetPid(kPidActionAdd, 8193), DR_BAD_PARAM);
  EXPECT_EQ(SetPid(0, 100), DR_BAD_PARAM);
  EXPECT_EQ(SetPid(3, 100), DR_BAD_PARAM);
}

}  // namespace
}  // namespace dvb::sim::test
