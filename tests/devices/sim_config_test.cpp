/*
 * Tests the simulator's settings: ParseDeviceType on single values, LoadSimConfig on settings text
 * written to a temporary Dev_Sim.cfg, and FindTransponder choosing a transponder for a tune
 * request. LoadSimConfig returns the valid transponder sections, one problem message per bad
 * entry, and anyFrequency, the stream used when no transponder is listed. Values under [Settings]
 * act as defaults that a transponder section can override. The last two tests run the loader over
 * the shipped example file, once as it is and once with its commented entries enabled.
 */
#include "devices/sim/sim_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/devices/ts_test_util.h"

namespace dvb::sim {
namespace {

TEST(SimConfig, DeviceTypeTextsAndNumbers) {
  struct Case {
    const char* text;
    std::optional<DvbDeviceType> type;
  };
  const Case cases[] = {
      {"DVBS", DT_DVBS},  {"dvbc", DT_DVBC},       {" DVBT ", DT_DVBT},     {"ATSC", DT_ATSC},
      {"1", DT_DVBS},     {"4", DT_ATSC},          {"0", std::nullopt},     {"5", std::nullopt},
      {"", std::nullopt}, {"DVB-S", std::nullopt}, {"DVBS2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDeviceType(c.text), c.type);
  }
}

class SimConfigFile : public ::testing::Test {
 protected:
  SimConfig Load(const std::string& text) {
    // Write returns the file's path; relative File values then resolve against this folder.
    return LoadSimConfig(folder_.Write("Dev_Sim.cfg", text));
  }
  test::TempFolder folder_;
};

TEST_F(SimConfigFile, MissingFileGivesTheSyntheticStreamOnEveryFrequency) {
  // A missing file is not reported as a problem: the config is empty and only the default stream
  // remains.
  const SimConfig config = LoadSimConfig(folder_.Path() + "none.cfg");
  EXPECT_TRUE(config.transponders.empty());
  EXPECT_TRUE(config.problems.empty());
  EXPECT_TRUE(config.anyFrequency.file.empty());
  EXPECT_EQ(config.anyFrequency.bitrate, 8'000'000);
  EXPECT_FALSE(config.anyFrequency.fullSpeed);
  DvbTuneRequest request{};
  request.Frequency = 1;
  // With no transponders listed, any frequency on any type resolves to anyFrequency.
  EXPECT_EQ(FindTransponder(config, DT_DVBC, request), &config.anyFrequency);
}

TEST_F(SimConfigFile, ReadsTranspondersOverTheSettings) {
  const SimConfig config = Load(
      "[Settings]\nBitrate=3000000\nLevel=55\nQuality=66\n"
      "[Transponder1]\nDeviceType=DVBS\nFrequency=12188000\nPolarity=h\nSymbolRate=27500\n"
      "File=news.ts\nLevel=70\n"
      "[Transponder3]\nDeviceType=2\nFrequency=474000\nFile=/data/cable.ts\nBitrate=0\n"
      "[Transponder4]\nDeviceType=DVBT\nFrequency=506000\nFullSpeed=1\nBitrate=20000000\n");
  // The streamed problems.front() is evaluated only when the expectation fails, that is when the
  // list is not empty.
  EXPECT_TRUE(config.problems.empty()) << config.problems.front();
  ASSERT_EQ(config.transponders.size(), 3u);

  const Transponder& sat = config.transponders[0];
  EXPECT_EQ(sat.number, 1);
  EXPECT_EQ(sat.type, DT_DVBS);
  EXPECT_EQ(sat.frequency, 12188000u);
  EXPECT_EQ(sat.polarity, 'H');
  EXPECT_EQ(sat.symbolRate, 27500u);
  // A relative File is joined to the folder that holds the settings file.
  EXPECT_EQ(sat.file, folder_.Path() + "news.ts");
  // Bitrate and Quality come from [Settings], while the section's Level of 70 overrides the
  // default of 55.
  EXPECT_EQ(sat.bitrate, 3'000'000);
  EXPECT_EQ(sat.level, 70);
  EXPECT_EQ(sat.quality, 66);
  EXPECT_FALSE(sat.fullSpeed);

  const Transponder& cable = config.transponders[1];
  EXPECT_EQ(cable.number, 3);
  EXPECT_EQ(cable.type, DT_DVBC);
  EXPECT_EQ(cable.file, "/data/cable.ts");
  // Bitrate=0 selects full speed and leaves the bitrate at the [Settings] value.
  EXPECT_TRUE(cable.fullSpeed);  // Bitrate=0
  EXPECT_EQ(cable.bitrate, 3'000'000);

  const Transponder& terrestrial = config.transponders[2];
  EXPECT_TRUE(terrestrial.file.empty());  // synthetic
  EXPECT_TRUE(terrestrial.fullSpeed);
  EXPECT_EQ(terrestrial.bitrate, 20'000'000);
  // Polarity stays 0 when the section gives none.
  EXPECT_EQ(terrestrial.polarity, 0);
}

TEST_F(SimConfigFile, BadEntriesAreLeftOutOrDefaultedAndReported) {
  const SimConfig config = Load(
      "[Transponder1]\nDeviceType=DVB-X\nFrequency=100\n"
      "[Transponder2]\nDeviceType=DVBC\nFrequency=abc\n"
      "[Transponder3]\nDeviceType=DVBC\nFrequency=474000\nPolarity=L\nLevel=150\nBitrate=500\n");
  // Only [Transponder3] survives; the other two have an unusable DeviceType or Frequency.
  ASSERT_EQ(config.transponders.size(), 1u);
  EXPECT_EQ(config.transponders[0].number, 3);
  // The bad Level of 150 and Bitrate of 500 fall back to 80 and 8000000 instead of dropping the
  // section.
  EXPECT_EQ(config.transponders[0].level, 80);
  EXPECT_EQ(config.transponders[0].bitrate, 8'000'000);
  // Five problems: two for dropped sections and three for defaulted keys in [Transponder3].
  ASSERT_EQ(config.problems.size(), 5u);
  const char* expected[] = {"[Transponder1] left out: DeviceType",
                            "[Transponder2] left out: Frequency", "[Transponder3] Polarity",
                            "[Transponder3] Level", "[Transponder3] Bitrate"};
  for (const char* text : expected) {
    bool found = false;
    // rfind(text, 0) == 0 tests that a problem starts with the text; the order of the problems is
    // not checked.
    for (const std::string& p : config.problems) found = found || p.rfind(text, 0) == 0;
    EXPECT_TRUE(found) << text;
  }
}

TEST_F(SimConfigFile, TuneRequestsFindTheirTransponder) {
  const SimConfig config = Load(
      "[Transponder1]\nDeviceType=DVBS\nFrequency=11000000\nPolarity=H\n"
      "[Transponder2]\nDeviceType=DVBS\nFrequency=11000000\nPolarity=V\n"
      "[Transponder3]\nDeviceType=DVBS\nFrequency=11004000\n"
      "[Transponder4]\nDeviceType=DVBC\nFrequency=474000\n");
  ASSERT_EQ(config.transponders.size(), 4u);
  struct Case {
    const char* what;
    DvbDeviceType type;
    std::uint32_t frequency;
    std::uint32_t polarity;
    int number;  // 0: none
  };
  // Satellite frequencies match within 5000 kHz, nearest first: 11003000 is 1000 from the third
  // and picks it, 11009000 is 5000 above the third and matches, while 11009001 and 10994999 do
  // not; cable needs the exact frequency, and the tuner type must match.
  const Case cases[] = {
      {"exact, horizontal", DT_DVBS, 11000000, kPolarityHorizontal, 1},
      {"exact, vertical", DT_DVBS, 11000000, kPolarityVertical, 2},
      {"off by 1 MHz, vertical", DT_DVBS, 10999000, kPolarityVertical, 2},
      {"no polarity: the first nearest", DT_DVBS, 11000000, 0, 1},
      {"nearer to the third", DT_DVBS, 11003000, kPolarityVertical, 3},
      {"edge of the tolerance", DT_DVBS, 11009000, kPolarityHorizontal, 3},
      {"past the tolerance", DT_DVBS, 11009001, kPolarityHorizontal, 0},
      {"below everything", DT_DVBS, 10994999, 0, 0},
      {"cable exact", DT_DVBC, 474000, 0, 4},
      {"cable off by one", DT_DVBC, 474001, 0, 0},
      {"satellite frequency on the cable tuner", DT_DVBC, 11000000, 0, 0},
      {"cable frequency on the satellite tuner", DT_DVBS, 474000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DvbTuneRequest request{};
    request.Frequency = c.frequency;
    request.Polarity = c.polarity;
    const Transponder* t = FindTransponder(config, c.type, request);
    // A null result maps to number 0 so it compares with the table.
    EXPECT_EQ(t ? t->number : 0, c.number);
  }
}

}  // namespace
}  // namespace dvb::sim

namespace dvb::sim {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(SimConfigFile, ShippedExampleGivesTheSyntheticStream) {
  // The example's path comes from the build as DEV_SIM_EXAMPLE_CFG.
  const std::string example = ReadAll(DEV_SIM_EXAMPLE_CFG);
  ASSERT_FALSE(example.empty());
  const SimConfig config = Load(example);
  EXPECT_TRUE(config.problems.empty()) << config.problems.front();
  // With its entries commented out, the example defines no transponders.
  EXPECT_TRUE(config.transponders.empty());
  EXPECT_EQ(config.anyFrequency.bitrate, 8'000'000);
  EXPECT_FALSE(config.anyFrequency.fullSpeed);
}

// A commented-out transponder section header or key line: ";[Transponder1]", ";File=x.ts".
bool IsCommentedEntry(const std::string& line) {
  // A line starting with ";[Transponder" is a section header and needs no key.
  if (line.rfind(";[Transponder", 0) == 0) return true;
  // Scans the alphanumeric key after ';', e.g. ";File=x.ts" stops at '=' with i equal to 5.
  std::size_t i = 1;
  while (i < line.size() && std::isalnum(static_cast<unsigned char>(line[i]))) ++i;
  // The key needs at least one character followed directly by '=', so ordinary ';' comments do not
  // match and stay commented.
  return line[0] == ';' && i > 1 && i < line.size() && line[i] == '=';
}

TEST_F(SimConfigFile, ShippedExampleTranspondersAreValidOnceUncommented) {
  std::istringstream example(ReadAll(DEV_SIM_EXAMPLE_CFG));
  std::string text;
  for (std::string line; std::getline(example, line);) {
    // Matching lines lose their leading ';'; all other lines pass through unchanged.
    text += IsCommentedEntry(line) ? line.substr(1) : line;
    text += "\n";
  }
  const SimConfig config = Load(text);
  EXPECT_TRUE(config.problems.empty()) << config.problems.front();
  // Uncommented, the example yields two transponders: a satellite one playing sample.ts and a
  // synthetic cable one.
  ASSERT_EQ(config.transponders.size(), 2u);
  EXPECT_EQ(config.transponders[0].type, DT_DVBS);
  EXPECT_EQ(config.transponders[0].file, folder_.Path() + "sample.ts");
  EXPECT_EQ(config.transponders[1].type, DT_DVBC);
  EXPECT_TRUE(config.transponders[1].file.empty());
}

}  // namespace
}  // namespace dvb::sim
