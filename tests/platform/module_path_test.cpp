/*
 * Checks path helpers. ProgramPath is absolute and equals the module path found from an address
 * inside the test program itself. FolderOf keeps the trailing slash, or gives empty when there is
 * none.
 */
#include "platform/module_path.h"

#include <gtest/gtest.h>

namespace dvb {
namespace {

TEST(ModulePath, ProgramAndModulePathsAgreeForTheProgram) {
  const std::string program = ProgramPath();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.front(), '/');
  static int marker = 0;
  EXPECT_EQ(ModulePathOf(&marker), program);
}

TEST(ModulePath, FolderAndExtension) {
  EXPECT_EQ(FolderOf("/opt/dvb/DvbDeviceServer"), "/opt/dvb/");
  EXPECT_EQ(FolderOf("plain"), "");
  EXPECT_EQ(ReplaceExtension("/opt/dvb/Dev_Remote.int", ".cfg"), "/opt/dvb/Dev_Remote.cfg");
  EXPECT_EQ(ReplaceExtension("/opt/dvb/dvbdeviced", ".cfg"), "/opt/dvb/dvbdeviced.cfg");
  // The dot in the folder name d.v is not an extension, so .cfg is appended rather than replacing
  // anything.
  EXPECT_EQ(ReplaceExtension("/opt/d.v/server", ".cfg"), "/opt/d.v/server.cfg");
}

TEST(ModulePath, PlainFileNames) {
  struct {
    const char* name;
    bool plain;
  } cases[] = {{"Dev_Sim.int", true}, {"", false},        {".", false},        {"..", false},
               {"../x.int", false},   {"a/b.int", false}, {"a\\b.int", false}, {"/abs.int", false}};
  // Only a bare name counts: empty, dot entries and any forward or back slash are rejected.
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace dvb
