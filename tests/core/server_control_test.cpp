#include "server/core/server_control.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "server/core/command_session.h"
#include "server/core/plugin_host.h"
#include "server/core/server_status.h"
#include "server/core/tcp_server.h"
#include "tests/core/server_fixture.h"

namespace dvb::servertest {
namespace {

namespace fs = std::filesystem;

// Start and stop without a fixture server: each test configures its own.
class ServerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = dvbtest::OpenTestControl();
    ASSERT_NE(control_, nullptr);
    control_->Reset();
    ResetCore();
    ConfigureTestDevice();
  }
  void TearDown() override {
    ResetCore();
    control_->Reset();
  }

  dvbtest::TestPluginControl* control_ = nullptr;
};

// A port that was free a moment ago (for a listener whose port must be known after it failed).
std::string FreePort() {
  TcpSocket probe;
  if (!probe.Bind("127.0.0.1", "0")) return "0";
  return std::to_string(probe.LocalPort());
}

TEST_F(ServerControlTest, APortInUseIsReportedAndNoListenerIsLeftRunning) {
  TcpSocket holder;
  ASSERT_TRUE(holder.Bind("127.0.0.1", "0"));
  ASSERT_TRUE(holder.Listen());
  const std::string taken = std::to_string(holder.LocalPort());
  const struct {
    const char* name;
    bool commandTaken;
    std::string message;
  } cases[] = {
      {"CMD", true, "Cannot start CMD server on port " + taken},
      {"DATA", false, "Cannot start DATA server on port " + taken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink::Clear();
    ServerConfig& config = ServerStatus().Config;
    const std::string other = FreePort();
    config.Srv_PortCmd = c.commandTaken ? taken : other;
    config.Srv_PortDat = c.commandTaken ? other : taken;
    EXPECT_FALSE(StartListeners());
    EXPECT_EQ(LogSink::Lines(), (std::vector<LogLine>{{kLogError, c.message}}));
    EXPECT_FALSE(ListenersStarted());
    EXPECT_EQ(CommandPort(), 0);
    EXPECT_EQ(DataPort(), 0);
    // The listener that did start is gone again: its port refuses connections.
    TcpSocket probe;
    EXPECT_FALSE(probe.Connect("127.0.0.1", other, 2000));
  }
  // With the ports free, the next start works.
  ServerStatus().Config.Srv_PortCmd = "0";
  ServerStatus().Config.Srv_PortDat = "0";
  ASSERT_TRUE(StartListeners());
  LinkClient client;
  EXPECT_TRUE(client.Link(CommandPort()));
}

TEST_F(ServerControlTest, OpeningTheConfiguredDeviceNeverLeavesItHalfOpen) {
  const struct {
    const char* name;
    std::string library;
    std::uint32_t throwing;  // 0: none
    std::int32_t openResult;
    bool opens;
    std::vector<LogLine> log;
  } cases[] = {
      {"works", "Dev_Test.int", 0, DR_OK, true, {{kLogInfo, "Loading \"Dev_Test.int\""}}},
      {"missing", "Dev_None.int", 0, DR_OK, false, {{kLogError, "Cannot load: Dev_None.int"}}},
      {"open fails", "Dev_Test.int", 0, 5, false, {{kLogInfo, "Loading \"Dev_Test.int\""}}},
      {"fault in the open",
       "Dev_Test.int",
       DC_OPEN_DEVICE,
       DR_OK,
       false,
       {{kLogInfo, "Loading \"Dev_Test.int\""},
        {kLogError, "Device fault while opening: Dev_Test.int"}}},
      {"fault in the log callback",
       "Dev_Test.int",
       DC_SET_LOG_CALLBACK,
       DR_OK,
       false,
       {{kLogInfo, "Loading \"Dev_Test.int\""},
        {kLogError, "Device fault while opening: Dev_Test.int"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control_->Reset();
    LogSink::Clear();
    if (c.throwing != 0) control_->SetThrow(c.throwing, true);
    if (c.openResult != DR_OK) control_->SetResult(DC_OPEN_DEVICE, c.openResult);
    ServerStatus().Config.Int_DeviceLIB = c.library;
    EXPECT_EQ(OpenConfiguredDevice(&LogSink::Callback), c.opens);
    EXPECT_EQ(PluginHost().IsDeviceOpen(), c.opens);
    EXPECT_EQ(LogSink::Lines(), c.log);
    if (c.opens) {
      EXPECT_EQ(ServerStatus().PluginDeviceName(), "Test Device test-s");
      EXPECT_EQ(ReadText(ServerStatus().PluginInfo().Vendor), "Test Vendor");
    } else {
      EXPECT_EQ(ServerStatus().PluginDeviceName(), "");
      std::uint32_t value = 0;
      EXPECT_EQ(PluginHost().CallDevice(DC_QUERY_0D, &value), DR_FAILED);
    }
    if (c.library == "Dev_Test.int" && !c.opens) {
      ASSERT_FALSE(control_->Commands().empty());
      EXPECT_EQ(control_->Commands().back(), DC_CLOSE_DEVICE);
      EXPECT_FALSE(control_->IsDeviceOpen());
    }
    EXPECT_TRUE(CloseConfiguredDevice());
    EXPECT_FALSE(PluginHost().IsDeviceOpen());
  }
}

TEST_F(ServerControlTest, ClosingTheDeviceCompletesEvenWhenThePlugInFaults) {
  ASSERT_TRUE(OpenConfiguredDevice(&LogSink::Callback));
  control_->SetThrow(DC_CLOSE_DEVICE, true);
  EXPECT_TRUE(CloseConfiguredDevice());
  EXPECT_FALSE(PluginHost().IsDeviceOpen());
  EXPECT_TRUE(CloseConfiguredDevice());
}

// Stops the server and unregisters the receiver when a test leaves, also on an early return,
// before the receiver (declared earlier) goes away.
struct StopOnExit {
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() {
    StopListeners();
    SetEventWindow(nullptr);
    CloseConfiguredDevice();
  }
};

// A receiver with an event loop of its own, as a window has: handled events wait for the loop,
// posted events queue up on it.
class LoopReceiver final : public TServerEventReceiver {
 public:
  LoopReceiver() : thread_([this] { Run(); }) {}
  ~LoopReceiver() {
    Post([this] { running_ = false; });
    thread_.join();
  }

  void HandleServerEvent(int code) override {
    if (std::this_thread::get_id() == thread_.get_id()) return Record(code, false);
    std::promise<void> done;
    Post([&] {
      Record(code, false);
      done.set_value();
    });
    done.get_future().wait();
  }
  void PostServerEvent(int code) override {
    Post([this, code] { Record(code, true); });
  }

  // Runs task on the loop, as a click on a button would; false when it did not end in time.
  bool RunOnLoop(std::function<void()> task, std::chrono::milliseconds limit = 10s) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    Post([task = std::move(task), done] {
      task();
      done->set_value();
    });
    return finished.wait_for(limit) == std::future_status::ready;
  }

  EventRecorder recorded;

 private:
  void Post(std::function<void()> task) {
    {
      std::lock_guard guard(lock_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }
  void Record(int code, bool posted) {
    if (posted) {
      recorded.PostServerEvent(code);
    } else {
      recorded.HandleServerEvent(code);
    }
  }
  void Run() {
    while (running_) {
      std::function<void()> task;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by lock_
  bool running_ = true;                      // loop thread only
  std::thread thread_;
};

// The receiver's own thread stops the server while a client is linked: the session's
// EV_CLIENT_UNLINKED must not wait for that busy thread, so the session ends within the stop
// instead of being left behind, and the event still arrives afterwards.
TEST_F(ServerControlTest, AStopFromTheReceiversThreadDoesNotWaitForItself) {
  LoopReceiver receiver;
  const StopOnExit stop;
  SetEventWindow(&receiver);
  ASSERT_TRUE(OpenConfiguredDevice(&LogSink::Callback));
  ASSERT_TRUE(StartListeners());
  LinkClient client;
  ASSERT_TRUE(client.Link(CommandPort()));
  ASSERT_TRUE(client.OpenData(DataPort()));
  ASSERT_TRUE(Eventually([this] { return control_->CurrentPacketCallback() != nullptr; }));
  ASSERT_TRUE(receiver.recorded.WaitFor(EV_CLIENT_LINKED));

  int sessionsAfterStop = -1;
  ASSERT_TRUE(receiver.RunOnLoop([&] {
    StopListeners();
    sessionsAfterStop = RunningCommandSessions();
  }));
  EXPECT_EQ(sessionsAfterStop, 0);
  EXPECT_FALSE(ListenersStarted());
  ASSERT_TRUE(receiver.recorded.WaitFor(EV_CLIENT_UNLINKED));
  const auto entries = receiver.recorded.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].posted);
  EXPECT_TRUE(entries[1].posted);
  EXPECT_EQ(ServerStatus().SessionId.load(), 0);
  EXPECT_EQ(control_->CurrentPacketCallback(), nullptr);
  EXPECT_TRUE(ClosedByPeer(client.command));
  EXPECT_TRUE(ClosedByPeer(client.data));
  EXPECT_TRUE(CloseConfiguredDevice());
  SetEventWindow(nullptr);
}

// A session held up past the stop's grace period (its receiver is slow) finishes later, after
// the listeners are gone; ending its data links must then touch nothing that was freed.
TEST_F(ServerControlTest, ASessionThatOutlivesTheStopTouchesNoFreedListener) {
  EventRecorder events;
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;  // guarded by lock
  std::atomic<bool> holding{false};
  events.onHandle = [&](int code) {
    if (code != EV_SIGNAL_READ) return;
    holding = true;
    std::unique_lock guard(lock);
    opened.wait_for(guard, 10s, [&] { return open; });
  };
  const StopOnExit stop;
  SetEventWindow(&events);
  ASSERT_TRUE(OpenConfiguredDevice(&LogSink::Callback));
  ASSERT_TRUE(StartListeners());
  LinkClient client;
  ASSERT_TRUE(client.Link(CommandPort()));
  ASSERT_TRUE(client.OpenData(DataPort()));
  ASSERT_TRUE(Eventually([this] { return control_->CurrentPacketCallback() != nullptr; }));
  ASSERT_TRUE(client.Request(link::OP_GET_SIGNAL).received);
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));

  StopListeners();  // gives up on the held session after its grace period
  EXPECT_FALSE(ListenersStarted());
  EXPECT_EQ(RunningCommandSessions(), 1);
  {
    std::lock_guard guard(lock);
    open = true;
  }
  opened.notify_all();
  EXPECT_TRUE(Eventually([] { return RunningCommandSessions() == 0; }));
  EXPECT_TRUE(events.WaitFor(EV_CLIENT_UNLINKED));
  EXPECT_EQ(ServerStatus().SessionId.load(), 0);
  EXPECT_TRUE(CloseConfiguredDevice());
  SetEventWindow(nullptr);
}

int CountEntries(const char* folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST_F(ServerControlTest, LinkCyclesLeaveNoThreadOrDescriptorBehind) {
  ASSERT_TRUE(OpenConfiguredDevice(&LogSink::Callback));
  ASSERT_TRUE(StartListeners());
  const int commandPort = CommandPort();
  const int dataPort = DataPort();
  // One warm-up cycle, so that lazily created things exist before counting.
  const auto cycle = [&] {
    LinkClient client;
    if (!client.Link(commandPort) || !client.OpenData(dataPort)) return false;
    client.data.Close();
    client.command.Close();
    return Eventually(
        [] { return ServerStatus().SessionId.load() == 0 && RunningCommandSessions() == 0; });
  };
  ASSERT_TRUE(cycle());
  const int threads = CountEntries("/proc/self/task");
  const int descriptors = CountEntries("/proc/self/fd");
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(cycle()) << "cycle " << i;
  }
  // Connection threads end shortly after their handlers return.
  EXPECT_TRUE(Eventually([&] {
    return CountEntries("/proc/self/task") <= threads &&
           CountEntries("/proc/self/fd") <= descriptors;
  }));
  StopListeners();
  EXPECT_TRUE(CloseConfiguredDevice());
}

}  // namespace
}  // namespace dvb::servertest
