/*
 * Exercises the loader wrapper against the probe library built for these tests. It covers loading
 * by absolute path and symbol lookup. It also covers the difference between Release, after which
 * IsLibraryResident reports the library gone from the process, and Forget, which only drops the
 * handle.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

namespace dvb {
namespace {

TEST(DynamicLibraryTest, LoadsByFullPathAndFindsSymbols) {
  DynamicLibrary lib;
  ASSERT_TRUE(lib.Load(PROBE_LIB_PATH)) << lib.Error();
  auto fn = reinterpret_cast<int (*)()>(lib.Symbol("ProbeAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(lib.Symbol("NoSuchSymbol"), nullptr);
  EXPECT_TRUE(IsLibraryResident(PROBE_LIB_PATH));
  lib.Release();
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_FALSE(IsLibraryResident(PROBE_LIB_PATH));
}

TEST(DynamicLibraryTest, ForgetLeavesTheLibraryInTheProcess) {
  DynamicLibrary lib;
  ASSERT_TRUE(lib.Load(PROBE_LIB_PATH));
  lib.Forget();
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_TRUE(IsLibraryResident(PROBE_LIB_PATH));
}

TEST(DynamicLibraryTest, RefusesRelativePathsAndMissingFiles) {
  DynamicLibrary lib;
  EXPECT_FALSE(lib.Load("probe_lib.so"));  // never a search path
  EXPECT_FALSE(lib.Error().empty());
  // An absolute path to a file that does not exist also fails, and the object stays unloaded.
  EXPECT_FALSE(lib.Load("/nonexistent/probe_lib.so"));
  EXPECT_FALSE(lib.IsLoaded());
}

}  // namespace
}  // namespace dvb
