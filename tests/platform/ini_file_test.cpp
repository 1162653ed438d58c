/*
 * Tests IniFile reading and saving against a temporary file, plus the ParseWholeNumber and
 * TrimBlanks helpers. The fixture names the file after the running test and deletes it before and
 * after each test, so a leftover from an earlier run cannot make a Load succeed. Section and key
 * lookups ignore case, and a key that is present with an empty value is told apart from a missing
 * key.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace dvb {
namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "ini_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
    // Removed first so that MissingFileReadsEmpty really starts without a file.
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path_;
};

TEST_F(IniFileTest, CaseInsensitiveNamesDefaultsAndEmptyValues) {
  Write("[settings]\nsrv_portcmd=4000\nSrv_BindTo=\nNet_TxBufPk=abc\n");
  IniFile ini;
  ASSERT_TRUE(ini.Load(path_));
  EXPECT_EQ(ini.GetString("Settings", "Srv_PortCmd", "37000"), "4000");
  EXPECT_TRUE(ini.HasKey("Settings", "Srv_BindTo"));
  EXPECT_EQ(ini.GetString("Settings", "Srv_BindTo", "x"), "");
  EXPECT_EQ(ini.GetString("Settings", "Missing", "dflt"), "dflt");
  // "abc" is not a whole number, so the default 2048 comes back rather than 0 or a partial parse.
  EXPECT_EQ(ini.GetInteger("Settings", "Net_TxBufPk", 2048), 2048);
  EXPECT_EQ(ini.GetInteger("Settings", "Srv_PortCmd", 0), 4000);
}

TEST_F(IniFileTest, MissingFileReadsEmpty) {
  IniFile ini;
  EXPECT_FALSE(ini.Load(path_));
  EXPECT_EQ(ini.GetString("Settings", "Int_DeviceLIB", ""), "");
}

TEST_F(IniFileTest, SavingKeepsOtherSectionsAndKeys) {
  Write("[Other]\nKeep=1\n[Settings]\nInt_DeviceLIB=Dev_A.int\nRun_AutoSrv=0\n");
  IniFile ini;
  ASSERT_TRUE(ini.Load(path_));
  // Only one key changes; the reload checks that the other section and the untouched key survive
  // the save.
  ini.SetInteger("Settings", "Run_AutoSrv", 1);
  ASSERT_TRUE(ini.Save(path_));
  IniFile again;
  ASSERT_TRUE(again.Load(path_));
  EXPECT_EQ(again.GetString("Other", "Keep", ""), "1");
  EXPECT_EQ(again.GetString("Settings", "Int_DeviceLIB", ""), "Dev_A.int");
  EXPECT_EQ(again.GetInteger("Settings", "Run_AutoSrv", 0), 1);
}

// Leading and trailing blanks, tabs included, are accepted. Trailing letters and a hex prefix
// reject the text. 99999999999 parses because the result is a long long.
TEST(WholeNumber, Table) {
  struct {
    const char* text;
    bool ok;
    long long value;
  } cases[] = {{"12", true, 12},   {" 37000 ", true, 37000}, {"-3", true, -3},
               {"", false, 0},     {"abc", false, 0},        {"12a", false, 0},
               {"0x10", false, 0}, {"\t7\t", true, 7},       {"99999999999", true, 99999999999}};
  for (const auto& c : cases) {
    // Seeded with -1; the value is only checked when the parse reports success.
    long long v = -1;
    EXPECT_EQ(ParseWholeNumber(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(TrimBlanks("  a b \t"), "a b");
}

}  // namespace
}  // namespace dvb
