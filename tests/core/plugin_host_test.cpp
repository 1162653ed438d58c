/*
 * Tests TPluginHost, which loads a device plugin library from a given folder, runs a fixed
 * sequence of commands to open one device, and then forwards commands to it. The test plugin
 * records every command it receives. The fixture reaches that record through a dvbtest control
 * object, resets it around each test, and checks both the recorded calls and what the host
 * returns. Log messages from the host and the plugin arrive through LogSink's static callback and
 * are collected under a mutex, because they may come from any thread. ExpectNoDevice checks the
 * closed state left after a failure or a close.
 */
#include "server/core/plugin_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "tests/test_plugin/test_plugin_control.h"

namespace dvb {
namespace {

using dvbtest::TestDevicePath;

// The level and text of one log record. operator== and PrintTo let gtest compare whole vectors of
// lines and print them on a mismatch.
struct LogLine {
  std::int32_t level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* os) {
  *os << line.level << ":" << line.text;
}

// Collects what reaches the host log callback, from any thread.
class LogSink {
 public:
  // Only DN_LOG_MESSAGE records are kept; any other code is counted in foreign_ and dropped. The
  // function returns 0 in every case. The text is copied into a std::string, so the record need
  // not outlive the call.
  static std::int32_t DVB_CALL Callback(std::uint32_t code, void* data) {
    std::lock_guard guard(lock_);
    if (code != DN_LOG_MESSAGE) {
      foreign_++;
      return 0;
    }
    const auto* record = static_cast<const DvbLogRecord*>(data);
    lines_.push_back({record->Level, record->Text});
    return 0;
  }
  // Returns a copy taken under the lock, so a test compares a stable snapshot even while other
  // threads keep logging.
  static std::vector<LogLine> Lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  static void Clear() {
    std::lock_guard guard(lock_);
    lines_.clear();
    foreign_ = 0;
  }

 private:
  // The state is static because the callback is a plain function pointer with no context. SetUp
  // calls Clear so that each test starts empty.
  static inline std::mutex lock_;
  static inline std::vector<LogLine> lines_;
  static inline int foreign_ = 0;
};

// An empty range counts as all zero.
bool AllZero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = dvbtest::OpenTestControl();
    ASSERT_NE(control_, nullptr);
    control_->Reset();
    LogSink::Clear();
  }
  void TearDown() override {
    host_.CloseDevicePlugin();
    control_->Reset();
  }

  std::int32_t Open(const std::string& library, const std::string& id = "test-c",
                    int type = DT_DVBC) {
    // Every open goes through DVB_TEST_DEVICES_DIR and the LogSink callback. Unless a test says
    // otherwise, the id is test-c and the type is DT_DVBC.
    return host_.OpenDevicePlugin(DVB_TEST_DEVICES_DIR, library, type, &LogSink::Callback, id);
  }

  void ExpectNoDevice() {
    EXPECT_FALSE(host_.IsDeviceOpen());
    const DvbPluginInfo info = host_.PluginInfo();
    EXPECT_TRUE(AllZero(&info, sizeof info));
    EXPECT_EQ(host_.PluginDeviceName(), "");
    // Comparing the call count before and after shows that the refused CallDevice never reached
    // the plugin.
    const std::size_t before = control_->Calls().size();
    std::uint32_t value = 0;
    EXPECT_EQ(host_.CallDevice(DC_QUERY_0D, &value), DR_FAILED);
    EXPECT_EQ(control_->Calls().size(), before);
  }

  dvbtest::TestPluginControl* control_ = nullptr;
  TPluginHost host_;
};

TEST_F(PluginHostTest, OpenRunsTheContractSequenceAndKeepsInfoAndName) {
  ASSERT_EQ(Open("Dev_Test.int", "test-c", DT_DVBC), DR_OK);
  EXPECT_TRUE(host_.IsDeviceOpen());
  // The log callback is handed over before the device is opened, so messages the plugin writes
  // during the open already reach the host, as the LogOpen test shows.
  EXPECT_EQ(control_->Commands(),
            (std::vector<std::uint32_t>{DC_SET_LOG_CALLBACK, DC_OPEN_DEVICE, DC_GET_PLUGIN_INFO,
                                        DC_GET_DEVICE_NAME}));
  const auto calls = control_->Calls();
  EXPECT_EQ(calls[0].param, reinterpret_cast<const void*>(&LogSink::Callback));
  EXPECT_EQ(control_->CurrentLogCallback(), &LogSink::Callback);

  ASSERT_EQ(calls[1].bytes.size(), sizeof(DvbOpenRequest));
  DvbOpenRequest request;
  std::memcpy(&request, calls[1].bytes.data(), sizeof request);
  EXPECT_EQ(request.DeviceType, DT_DVBC);
  EXPECT_EQ(ReadText(request.DeviceId), "test-c");
  // "test-c" is 6 characters long; every byte after it in DeviceId must be zero, so no stale bytes
  // reach the plugin.
  EXPECT_TRUE(AllZero(request.DeviceId + 6, sizeof request.DeviceId - 6));

  const DvbPluginInfo info = host_.PluginInfo();
  EXPECT_EQ(ReadText(info.Vendor), "Test Vendor");
  EXPECT_EQ(ReadText(info.Description), "Test device family");
  EXPECT_EQ(host_.PluginDeviceName(), "Test Device test-c");
  // A successful open logs only the "Loading" line, at level 0.
  EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{0, "Loading \"Dev_Test.int\""}}));
}

TEST_F(PluginHostTest, FolderMayEndWithASeparator) {
  ASSERT_EQ(host_.OpenDevicePlugin(std::string(DVB_TEST_DEVICES_DIR) + "/", "Dev_Test.int", DT_DVBS,
                                   &LogSink::Callback, "test-s"),
            DR_OK);
  EXPECT_EQ(host_.PluginDeviceName(), "Test Device test-s");
}

TEST_F(PluginHostTest, MissingLibraryLogsOnceAndLoadsNothing) {
  EXPECT_EQ(Open("Dev_Absent.int"), DR_LOAD_FAILED);
  // A library that cannot be found gives a single level-2 line and no "Loading" line.
  EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{2, "Cannot load: Dev_Absent.int"}}));
  EXPECT_FALSE(IsLibraryResident(TestDevicePath("Dev_Absent.int")));
  ExpectNoDevice();
}

TEST_F(PluginHostTest, NamesThatLeaveThePluginFolderAreRefused) {
  // The first two would reach a loadable Dev_Test.int if they were joined to the folder as
  // they stand; none of them may load anything.
  const std::string parent = std::string(DVB_TEST_DEVICES_DIR) + "/..";
  struct Case {
    std::string folder;
    std::string library;
  };
  // The list covers a parent step in the name, a parent step in the folder, an absolute path,
  // "..", ".", an empty name and a backslash separator. Each must be refused before any plugin
  // command, with one error line naming the library exactly as it was given.
  const std::vector<Case> cases = {
      {DVB_TEST_DEVICES_DIR, "../Devices/Dev_Test.int"},
      {parent, "Devices/Dev_Test.int"},
      {DVB_TEST_DEVICES_DIR, TestDevicePath("Dev_Test.int")},
      {DVB_TEST_DEVICES_DIR, ".."},
      {DVB_TEST_DEVICES_DIR, "."},
      {DVB_TEST_DEVICES_DIR, ""},
      {parent, "Devices\\Dev_Test.int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    LogSink::Clear();
    EXPECT_EQ(host_.OpenDevicePlugin(c.folder, c.library, DT_DVBS, &LogSink::Callback, "test-s"),
              DR_LOAD_FAILED);
    EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{2, "Cannot load: " + c.library}}));
    EXPECT_TRUE(control_->Calls().empty());
    ExpectNoDevice();
  }
}

TEST_F(PluginHostTest, LibraryWithoutTheExportIsUnloaded) {
  EXPECT_EQ(Open("Dev_NoControl.int"), DR_LOAD_FAILED);
  // Here the library does load and "Loading" is logged, but the control export is missing, so the
  // host logs an error and unloads the library again.
  EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{0, "Loading \"Dev_NoControl.int\""},
                                                    {2, "DevInt: Missing control function"}}));
  EXPECT_FALSE(IsLibraryResident(TestDevicePath("Dev_NoControl.int")));
  ExpectNoDevice();
}

TEST_F(PluginHostTest, FailedOpenIsFollowedByCloseAndReturnsThePluginsCode) {
  // The plugin's own code of 5 must come back unchanged. The host then sends close with a null
  // param and never asks for info or a name.
  control_->SetResult(DC_OPEN_DEVICE, 5);
  EXPECT_EQ(Open("Dev_Test.int"), 5);
  EXPECT_EQ(control_->Commands(),
            (std::vector<std::uint32_t>{DC_SET_LOG_CALLBACK, DC_OPEN_DEVICE, DC_CLOSE_DEVICE}));
  EXPECT_EQ(control_->Calls()[2].param, nullptr);
  EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{0, "Loading \"Dev_Test.int\""}}));
  ExpectNoDevice();
}

TEST_F(PluginHostTest, OpeningAgainClosesTheOldDeviceFirst) {
  ASSERT_EQ(Open("Dev_Test.int", "test-c"), DR_OK);
  control_->ClearCalls();
  ASSERT_EQ(Open("Dev_Test.int", "test-s", DT_DVBS), DR_OK);
  // A second open first closes the current device, then runs the full open sequence again.
  EXPECT_EQ(control_->Commands(),
            (std::vector<std::uint32_t>{DC_CLOSE_DEVICE, DC_SET_LOG_CALLBACK, DC_OPEN_DEVICE,
                                        DC_GET_PLUGIN_INFO, DC_GET_DEVICE_NAME}));
  EXPECT_EQ(host_.PluginDeviceName(), "Test Device test-s");
}

TEST_F(PluginHostTest, FailedReopenLeavesNoDeviceOpen) {
  ASSERT_EQ(Open("Dev_Test.int"), DR_OK);
  control_->ClearCalls();
  EXPECT_EQ(Open("Dev_Absent.int"), DR_LOAD_FAILED);
  // A failed reopen has still closed the old device, so nothing stays open.
  EXPECT_EQ(control_->Commands(), (std::vector<std::uint32_t>{DC_CLOSE_DEVICE}));
  EXPECT_FALSE(control_->IsDeviceOpen());
  ExpectNoDevice();
}

TEST_F(PluginHostTest, DeviceIdIsCutToTheFieldWithoutOverrun) {
  struct Case {
    std::size_t length;
    std::size_t stored;  // characters in the field; a terminator follows when below 128
  };
  // Lengths 0, 127, 128 and 200 store 0, 127, 128 and 128 characters. The last character is 'z',
  // so for 128 the stored field ends in 'z', while for 200 it holds only 'x's, cut at 128 with no
  // terminator.
  for (const Case c : {Case{0, 0}, Case{127, 127}, Case{128, 128}, Case{200, 128}}) {
    SCOPED_TRACE(c.length);
    control_->ClearCalls();
    std::string id(c.length, 'x');
    if (c.length > 0) id.back() = 'z';
    ASSERT_EQ(Open("Dev_Test.int", id, DT_DVBT), DR_OK);
    const auto calls = control_->Calls();
    const auto open = std::find_if(calls.begin(), calls.end(), [](const dvbtest::TestCall& call) {
      return call.command == DC_OPEN_DEVICE;
    });
    ASSERT_NE(open, calls.end());
    ASSERT_EQ(open->bytes.size(), sizeof(DvbOpenRequest));
    // Bytes 0 and 1 hold the device type with the low byte first, and the id field starts at byte
    // 2.
    EXPECT_EQ(open->bytes[0], DT_DVBT);
    EXPECT_EQ(open->bytes[1], 0);
    const std::string field(open->bytes.begin() + 2, open->bytes.end());
    EXPECT_EQ(field.substr(0, c.stored), id.substr(0, c.stored));
    EXPECT_TRUE(AllZero(field.data() + c.stored, field.size() - c.stored));
  }
}

TEST_F(PluginHostTest, DeviceTypeTravelsAsSixteenBits) {
  // Only the low 16 bits travel: 0x10000 + DT_ATSC arrives as DT_ATSC followed by a zero byte.
  ASSERT_EQ(Open("Dev_Test.int", "test-s", 0x10000 + DT_ATSC), DR_OK);
  const auto calls = control_->Calls();
  ASSERT_EQ(calls[1].command, DC_OPEN_DEVICE);
  EXPECT_EQ(calls[1].bytes[0], DT_ATSC);
  EXPECT_EQ(calls[1].bytes[1], 0);
}

TEST_F(PluginHostTest, CallDeviceForwardsOnlyWhileADeviceIsOpen) {
  DvbTuneRequest tune{};
  tune.Frequency = 12'188'000;
  EXPECT_EQ(host_.CallDevice(DC_TUNE, &tune), DR_FAILED);
  EXPECT_TRUE(control_->Calls().empty());

  ASSERT_EQ(Open("Dev_Test.int"), DR_OK);
  control_->ClearCalls();
  control_->SetResult(DC_TUNE, 9);
  EXPECT_EQ(host_.CallDevice(DC_TUNE, &tune), 9);
  // A command code the host has no name for is still forwarded; it reaches the plugin, and the
  // plugin's DR_UNSUPPORTED comes back.
  EXPECT_EQ(host_.CallDevice(0x1000000E, nullptr), DR_UNSUPPORTED);
  const auto calls = control_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The param pointer is passed through as it is, so the plugin sees the caller's own struct.
  EXPECT_EQ(calls[0].param, &tune);
  EXPECT_EQ(calls[0].bytes.size(), sizeof tune);
  EXPECT_EQ(calls[1].command, 0x1000000Eu);

  EXPECT_EQ(host_.CloseDevicePlugin(), 0);
  control_->ClearCalls();
  EXPECT_EQ(host_.CallDevice(DC_TUNE, &tune), DR_FAILED);
  EXPECT_TRUE(control_->Calls().empty());
}

// Closing with nothing open sends no command. A second close after a real one adds nothing, so
// DC_CLOSE_DEVICE is sent only once.
TEST_F(PluginHostTest, CloseWithNothingOpenCallsNothingAndRepeatsHarmlessly) {
  EXPECT_EQ(host_.CloseDevicePlugin(), 0);
  EXPECT_TRUE(control_->Calls().empty());
  ASSERT_EQ(Open("Dev_Test.int"), DR_OK);
  control_->ClearCalls();
  EXPECT_EQ(host_.CloseDevicePlugin(), 0);
  EXPECT_EQ(host_.CloseDevicePlugin(), 0);
  EXPECT_EQ(control_->Commands(), (std::vector<std::uint32_t>{DC_CLOSE_DEVICE}));
  ExpectNoDevice();
}

TEST_F(PluginHostTest, FaultInCloseIsSwallowed) {
  ASSERT_EQ(Open("Dev_Test.int"), DR_OK);
  // The plugin is made to throw in close; CloseDevicePlugin still returns 0 and leaves no device
  // open.
  control_->SetThrow(DC_CLOSE_DEVICE, true);
  EXPECT_EQ(host_.CloseDevicePlugin(), 0);
  ExpectNoDevice();
}

TEST_F(PluginHostTest, FaultInAForwardedCommandReachesTheCaller) {
  ASSERT_EQ(Open("Dev_Test.int"), DR_OK);
  control_->SetThrow(DC_GET_SIGNAL, true);
  DvbSignalInfo signal{};
  // Unlike close, a forwarded command lets the plugin's exception pass through to the caller.
  EXPECT_ANY_THROW(host_.CallDevice(DC_GET_SIGNAL, &signal));
  EXPECT_TRUE(host_.IsDeviceOpen());  // the host's state is untouched
}

TEST_F(PluginHostTest, LibraryStaysInTheProcessAfterClose) {
  // Dev_LogOpen is held by nobody but the host.
  ASSERT_EQ(Open("Dev_LogOpen.int", "tuner-1"), DR_OK);
  EXPECT_EQ(host_.CloseDevicePlugin(), 0);
  // After close, the library must still be loaded in the process.
  EXPECT_TRUE(IsLibraryResident(TestDevicePath("Dev_LogOpen.int")));
  // And a later open finds it again.
  EXPECT_EQ(Open("Dev_LogOpen.int", "tuner-2"), DR_OK);
}

TEST_F(PluginHostTest, PluginMessagesFromTheOpenReachTheHostCallback) {
  ASSERT_EQ(Open("Dev_LogOpen.int", "tuner-1"), DR_OK);
  EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{0, "Loading \"Dev_LogOpen.int\""},
                                                    {0, "LogOpen: opening tuner-1"}}));
  EXPECT_EQ(ReadText(host_.PluginInfo().Description), "LogOpen family");
  // This plugin leaves its device name empty, and the host keeps it empty.
  EXPECT_EQ(host_.PluginDeviceName(), "");

  LogSink::Clear();
  // Opening an id the plugin does not know returns the plugin's DR_FAILED, and the plugin's own
  // error message is logged at level 2.
  EXPECT_EQ(Open("Dev_LogOpen.int", "missing"), DR_FAILED);
  EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{0, "Loading \"Dev_LogOpen.int\""},
                                                    {2, "LogOpen: no device missing"}}));
  ExpectNoDevice();
}

TEST_F(PluginHostTest, HostLogGoesToTheCurrentCallbackOnly) {
  // With no host callback set, HostLog drops the message. Once one is set, kLogError arrives as
  // level 2 and kLogInfo as level 0.
  host_.HostLog("nobody listens", kLogInfo);
  EXPECT_TRUE(LogSink::Lines().empty());
  host_.SetHostLogCallback(&LogSink::Callback);
  host_.HostLog("Cannot start CMD server on port 37000", kLogError);
  std::thread other([&] { host_.HostLog("from another thread", kLogInfo); });
  other.join();
  host_.SetHostLogCallback(nullptr);
  host_.HostLog("dropped", kLogInfo);
  EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{2, "Cannot start CMD server on port 37000"},
                                                    {0, "from another thread"}}));
}

TEST_F(PluginHostTest, CommandsFromSeveralThreadsAllArrive) {
  ASSERT_EQ(Open("Dev_Test.int"), DR_OK);
  control_->ClearCalls();
  // 4 threads each make 200 calls, and the plugin must record exactly 800, each of which returned
  // DR_OK with a level of 80.
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        DvbSignalInfo signal{};
        if (host_.CallDevice(DC_GET_SIGNAL, &signal) != DR_OK || signal.Level != 80) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(control_->Calls().size(), std::size_t{kThreads * kCalls});
}

}  // namespace
}  // namespace dvb
