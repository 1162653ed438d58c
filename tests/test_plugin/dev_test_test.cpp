// Dev_Test is what later tests measure the server against, so its own promises are checked here:
// the contract's answers, the call record, the scripts, and the packet thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/test_plugin/test_plugin_control.h"

namespace dvbtest {
namespace {

using namespace dvb;
using namespace std::chrono_literals;
using dvb::testing::Eventually;
using Clock = std::chrono::steady_clock;

// What the packet callback saw. The callback is a plain function, so the sink is global.
struct PacketSink {
  // Runs on the plug-in's packet thread. A call after closed is set counts as late, and the
  // withdrawal test requires that count to stay 0.
  static void DVB_CALL Callback(const std::uint8_t* packet) {
    std::lock_guard guard(lock);
    packets.emplace_back(packet, packet + kTsPacketSize);
    if (closed.load()) lateCalls++;
  }
  static std::vector<std::vector<std::uint8_t>> Take() {
    std::lock_guard guard(lock);
    return packets;
  }
  static std::size_t Count() {
    std::lock_guard guard(lock);
    return packets.size();
  }
  static void Clear() {
    std::lock_guard guard(lock);
    packets.clear();
    closed = false;
    lateCalls = 0;
  }
  static inline std::mutex lock;
  static inline std::vector<std::vector<std::uint8_t>> packets;  // guarded by lock
  static inline std::atomic<bool> closed{false};  // set once the callback was withdrawn
  static inline std::atomic<int> lateCalls{0};
};

// Each test loads Dev_Test.int and gets its control from the same loaded module. Reset in SetUp
// clears whatever a previous test left in that shared instance.
class DevTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_.Load(TestDevicePath("Dev_Test.int"));
    ASSERT_TRUE(library_.IsLoaded()) << library_.Error();
    control_fn_ = reinterpret_cast<DvbDeviceControlFn>(library_.Symbol(kControlExportName));
    ASSERT_NE(control_fn_, nullptr);
    control_ = OpenTestControl();
    ASSERT_NE(control_, nullptr);
    control_->Reset();
    PacketSink::Clear();
  }
  void TearDown() override {
    // Resetting before leaving stops the packet thread, so no packet reaches the sink after the
    // test.
    control_->Reset();
    library_.Forget();
  }

  std::int32_t Call(std::uint32_t command, void* param) { return control_fn_(command, param); }
  void OpenDevice() {
    DvbOpenRequest request{};
    request.DeviceType = DT_DVBS;
    WriteText(request.DeviceId, "test-s");
    ASSERT_EQ(Call(DC_OPEN_DEVICE, &request), DR_OK);
  }
  void SetCallback(TsPacketCallback callback) {
    ASSERT_EQ(Call(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(callback)), DR_OK);
  }

  DynamicLibrary library_;
  DvbDeviceControlFn control_fn_ = nullptr;
  TestPluginControl* control_ = nullptr;
};

TEST_F(DevTestTest, AnswersLikeAPluginAndRecordsEveryCall) {
  EXPECT_EQ(Call(DC_GET_SIGNAL, nullptr), DR_NULL_PARAM);
  // An unassigned code with a null param has record size 0. It is therefore not refused for null
  // and falls through to DR_UNSUPPORTED.
  EXPECT_EQ(Call(0x1000000E, nullptr), DR_UNSUPPORTED);
  EXPECT_EQ(Call(DC_SHOW_CONFIG, nullptr), DR_UNSUPPORTED);
  DvbOpenRequest bad{};
  // 5 lies outside the accepted range 1..4, so the device must stay closed.
  bad.DeviceType = 5;
  EXPECT_EQ(Call(DC_OPEN_DEVICE, &bad), DR_BAD_PARAM);
  EXPECT_FALSE(control_->IsDeviceOpen());
  DvbDeviceList list{};
  EXPECT_EQ(Call(DC_ENUM_DEVICES, &list), DR_OK);
  EXPECT_EQ(list.Count, 2u);
  EXPECT_EQ(ReadText(list.Entries[1].DeviceId), "test-c");

  OpenDevice();
  EXPECT_TRUE(control_->IsDeviceOpen());
  DvbPidRequest pid{kPidActionAdd, 0x200};
  EXPECT_EQ(Call(DC_SET_PID_FILTER, &pid), DR_OK);
  pid.Pid = 0x201;  // the record keeps the bytes as they were at the call

  const auto calls = control_->Calls();
  // Seven calls were made, rejected ones included, and each must be recorded in order.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].command, DC_GET_SIGNAL);
  EXPECT_TRUE(calls[0].bytes.empty());
  EXPECT_EQ(calls[6].command, DC_SET_PID_FILTER);
  EXPECT_EQ(calls[6].param, &pid);
  // Four bytes are expected: action 2, then PID 0x200 low byte first. They were taken before
  // pid.Pid changed.
  EXPECT_EQ(calls[6].bytes, (std::vector<std::uint8_t>{2, 0, 0x00, 0x02}));
  EXPECT_EQ(calls[6].thread, std::this_thread::get_id());
}

TEST_F(DevTestTest, ScriptsResultsOutBytesAndFaults) {
  OpenDevice();
  std::uint32_t value = 0;
  EXPECT_EQ(Call(DC_QUERY_0D, &value), DR_OK);
  EXPECT_EQ(value, 0x0D0D0D0Du);

  // The scripted result and the suppressed write combine: DR_FAILED is returned and value keeps 5.
  control_->SetResult(DC_QUERY_0D, DR_FAILED);
  control_->SetWriteNothing(DC_QUERY_0D);
  value = 5;
  EXPECT_EQ(Call(DC_QUERY_0D, &value), DR_FAILED);
  EXPECT_EQ(value, 5u);

  control_->SetOutBytes(DC_GET_SIGNAL, {0x11, 0x00, 0x22});
  DvbSignalInfo signal{};
  // The 0xEE fill makes bytes the plug-in did not write visible.
  std::memset(&signal, 0xEE, sizeof signal);
  EXPECT_EQ(Call(DC_GET_SIGNAL, &signal), DR_OK);
  // Three bytes land in Level (0x11, 0x00) and in the low byte of Quality (0x22).
  EXPECT_EQ(signal.Level, 0x11);
  EXPECT_EQ(signal.Quality & 0xFF, 0x22);
  EXPECT_EQ(signal.Quality >> 8, 0xEE);  // past the given bytes the record is untouched

  control_->SetThrow(DC_TUNE, true);
  DvbTuneRequest tune{};
  EXPECT_ANY_THROW(Call(DC_TUNE, &tune));
  EXPECT_EQ(control_->Commands().back(), DC_TUNE);  // recorded before the fault
  control_->SetThrow(DC_TUNE, false);
  EXPECT_EQ(Call(DC_TUNE, &tune), DR_OK);
}

TEST_F(DevTestTest, EmitsNumberedPacketsOfTheGivenPids) {
  OpenDevice();
  SetCallback(&PacketSink::Callback);
  // Three PIDs in turn, no pacing, at most 31 packets, and every fifth packet with a bad sync
  // byte.
  control_->StartEmission({{0x100, 0x1FFF, 17}, 0, 31, 5});
  ASSERT_TRUE(Eventually([] { return PacketSink::Count() == 31; }));
  EXPECT_EQ(control_->PacketsDelivered(), 31u);
  const auto packets = PacketSink::Take();
  ASSERT_EQ(packets.size(), 31u);  // stops at the maximum
  std::map<std::uint16_t, int> continuity;
  const std::uint16_t pids[] = {0x100, 0x1FFF, 17};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* p = packets[i].data();
    // Packet i carries number i, so i = 4, 9, 14 and so on carry 0x00.
    EXPECT_EQ(p[0], (i + 1) % 5 == 0 ? 0x00 : kTsSync);
    EXPECT_EQ(TsPid(p), pids[i % 3]);
    EXPECT_EQ(TestPacketNumber(p), i);
    // Each PID counts on its own. For example, 0x100 gets packets 0, 3 and 6 with counters 0, 1
    // and 2.
    EXPECT_EQ(p[3] & 0x0F, continuity[TsPid(p)]++ % 16);
  }
}

TEST_F(DevTestTest, KeepsItsPaceRoughly) {
  OpenDevice();
  SetCallback(&PacketSink::Callback);
  const auto start = Clock::now();
  control_->StartEmission({{0x100}, 200, 20, 0});
  ASSERT_TRUE(Eventually([] { return PacketSink::Count() == 20; }));
  // 20 packets at 200 per second take about 100 ms; only a gross error is caught here.
  EXPECT_GE(Clock::now() - start, 50ms);
}

// SetCallback(nullptr) returns only once packetLock_ is free, so setting closed afterwards catches
// any callback call that began later. Twenty rounds give such a race many chances.
TEST_F(DevTestTest, NoCallbackStartsAfterItWasWithdrawn) {
  OpenDevice();
  SetCallback(&PacketSink::Callback);
  control_->StartEmission({{0x100}, 0, 0, 0});
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(Eventually([] { return PacketSink::Count() > 0; }));
    SetCallback(nullptr);
    PacketSink::closed = true;
    std::this_thread::sleep_for(1ms);  // give a wrongly late call the chance to happen
    EXPECT_EQ(PacketSink::lateCalls.load(), 0);
    PacketSink::Clear();
    SetCallback(&PacketSink::Callback);
  }
}

TEST_F(DevTestTest, CloseEndsThePacketThreadAndReopenResumes) {
  OpenDevice();
  SetCallback(&PacketSink::Callback);
  control_->StartEmission({{0x100}, 0, 0, 0});
  ASSERT_TRUE(Eventually([] { return PacketSink::Count() > 0; }));
  // Close joins the packet thread before returning, so the count read next must stay fixed.
  ASSERT_EQ(Call(DC_CLOSE_DEVICE, nullptr), DR_OK);
  const std::uint64_t delivered = control_->PacketsDelivered();
  EXPECT_EQ(control_->CurrentPacketCallback(), nullptr);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(control_->PacketsDelivered(), delivered);

  // emissionSet_ survives close, so reopening restarts the thread. The callback must be given
  // again, since close dropped it.
  OpenDevice();
  SetCallback(&PacketSink::Callback);
  EXPECT_TRUE(Eventually([&] { return control_->PacketsDelivered() > delivered; }));
}

TEST_F(DevTestTest, LogsThroughTheHostCallbackOnAnyThread) {
  static std::atomic<int> seen{0};
  seen = 0;
  // A capture-less lambda converts to the plain function pointer LogCallback. seen is static so
  // the lambda can reach it without a capture.
  const LogCallback callback = [](std::uint32_t code, void* data) -> std::int32_t {
    const auto* record = static_cast<const DvbLogRecord*>(data);
    if (code == DN_LOG_MESSAGE && record->Level == kLogError &&
        std::strcmp(record->Text, "boom") == 0) {
      ++seen;
    }
    return 0;
  };
  control_->Log(kLogError, "boom");  // no callback yet: nothing
  ASSERT_EQ(Call(DC_SET_LOG_CALLBACK, reinterpret_cast<void*>(callback)), DR_OK);
  // Log runs the callback on the calling thread, here one other than the thread that set the
  // callback.
  std::thread other([&] { control_->Log(kLogError, "boom"); });
  other.join();
  EXPECT_EQ(seen.load(), 1);
}

}  // namespace
}  // namespace dvbtest
