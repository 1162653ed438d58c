/*
 * Drives a PacketPump with a counting source whose packets carry their own sequence number, so
 * each test can tell from the numbers the callback saw which packets were delivered, skipped or
 * held back. The callback gets only a packet pointer, so it writes into the global g_sink, which
 * SetUp clears before each test and tests read under its lock; TearDown stops the pump. Tests
 * start the pump, install Record, wait with CallsReach for a count of calls, then remove the
 * callback before reading the sink. The closed flag with lateCalls catches any call that begins
 * after removal or Stop.
 */
#include "devices/sim/packet_pump.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dvb::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Packets numbered from 0; even numbers on PID 0x10, odd ones on PID 0x20; one every period.
class CountingSource : public PacketSource {
 public:
  // A period of 0 makes every packet due at time zero; fullSpeed is reported to the pump through
  // FullSpeed().
  CountingSource(std::int64_t periodNs, bool fullSpeed)
      : period_(periodNs), fullSpeed_(fullSpeed) {}
  // Packet n is due at n times the period, e.g. packet 3 at 60000 ns with a 20000 ns period.
  std::int64_t NextDueNs() const override { return static_cast<std::int64_t>(next_) * period_; }
  void Next(std::uint8_t* p) override {
    std::memset(p, 0, kTsPacketSize);
    p[0] = kTsSync;
    // Byte 2 holds the low PID bits and byte 1 stays zero, so the PID is 0x10 for even numbers and
    // 0x20 for odd ones.
    p[2] = next_ % 2 == 0 ? 0x10 : 0x20;
    // The sequence number goes into the payload right after the 4-byte header, where Record reads
    // it back.
    std::memcpy(p + 4, &next_, sizeof next_);
    ++next_;
  }
  bool FullSpeed() const override { return fullSpeed_; }

 private:
  std::int64_t period_;
  bool fullSpeed_;
  std::uint64_t next_ = 0;
};

// What the packet callback saw. The callback has no context argument, so this is global.
struct Sink {
  std::mutex lock;
  std::vector<std::uint64_t> numbers;  // guarded by lock
  std::vector<std::uint16_t> pids;     // guarded by lock
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> closed{false};  // set once the callback must no longer run
  // Counts callbacks that began after closed was set; every test expects zero.
  std::atomic<int> lateCalls{0};

  void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    numbers.clear();
    pids.clear();
    calls = 0;
    closed = false;
    lateCalls = 0;
  }
};
Sink g_sink;

void Record(const std::uint8_t* p) {
  // Checked on entry, so a call that starts after the test set closed counts as late even if it
  // finishes normally.
  if (g_sink.closed.load()) g_sink.lateCalls.fetch_add(1);
  std::uint64_t n = 0;
  std::memcpy(&n, p + 4, sizeof n);
  {
    std::lock_guard<std::mutex> guard(g_sink.lock);
    g_sink.numbers.push_back(n);
    g_sink.pids.push_back(TsPid(p));
  }
  // Incremented after the vectors are filled, so once CallsReach sees n calls the sink already
  // holds at least n entries.
  g_sink.calls.fetch_add(1);
}

bool CallsReach(std::uint64_t n) {
  // Polls until the call count reaches n and gives up after five seconds; tests assert on the
  // result.
  return dvb::testing::Eventually([n] { return g_sink.calls.load() >= n; },
                                  std::chrono::seconds(5));
}

class SimPump : public ::testing::Test {
 protected:
  void SetUp() override { g_sink.Reset(); }
  // Stopping here keeps the pump from calling Record after the next test's SetUp has reset g_sink.
  void TearDown() override { pump_.Stop(); }

  std::vector<std::uint64_t> Numbers() {
    std::lock_guard<std::mutex> guard(g_sink.lock);
    return g_sink.numbers;
  }
  std::vector<std::uint16_t> Pids() {
    std::lock_guard<std::mutex> guard(g_sink.lock);
    return g_sink.pids;
  }

  PacketPump pump_;
};

TEST_F(SimPump, DeliversOnlySelectedPidsAndSkipsNothingElse) {
  pump_.SetSource(std::make_unique<CountingSource>(0, true));
  // Only PID 0x20 is selected, so only odd-numbered packets may reach Record.
  pump_.Filter().Set(0x20, true);
  pump_.Start();
  pump_.SetCallback(Record);
  ASSERT_TRUE(CallsReach(2000));
  pump_.SetCallback(nullptr);
  const std::vector<std::uint64_t> numbers = Numbers();
  const std::vector<std::uint16_t> pids = Pids();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Call i must carry packet 2i+1, e.g. call 3 sees packet 7; any gap means a selected packet
    // was skipped.
    ASSERT_EQ(numbers[i], 2 * i + 1) << "call " << i;
    ASSERT_EQ(pids[i], 0x20);
  }
  // The pump's own count must equal what Record saw, compared after the callback is removed so
  // neither side moves.
  EXPECT_EQ(pump_.Delivered(), numbers.size());
}

TEST_F(SimPump, AllPidsFlagLetsEverythingThroughUntilRemoved) {
  pump_.SetSource(std::make_unique<CountingSource>(0, true));
  pump_.Filter().Set(kPidAll, true);
  pump_.Start();
  pump_.SetCallback(Record);
  ASSERT_TRUE(CallsReach(500));
  pump_.SetCallback(nullptr);
  const std::size_t before = Numbers().size();
  // Clearing kPidAll and selecting 0x10 leaves only even-numbered packets for the second round.
  pump_.Filter().Set(kPidAll, false);
  pump_.Filter().Set(0x10, true);
  pump_.SetCallback(Record);
  ASSERT_TRUE(CallsReach(before + 500));
  pump_.SetCallback(nullptr);
  const std::vector<std::uint64_t> numbers = Numbers();
  // First round: consecutive numbers, so nothing was dropped while every PID passed.
  for (std::size_t i = 1; i < before; ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
  // Second round: even numbers only, since PID 0x10 is the only one selected.
  for (std::size_t i = before; i < numbers.size(); ++i) ASSERT_EQ(numbers[i] % 2, 0u);
}

TEST_F(SimPump, NoCallbackStartsOnceSetCallbackNullHasReturned) {
  pump_.SetSource(std::make_unique<CountingSource>(0, true));
  pump_.Filter().Set(kPidAll, true);
  pump_.Start();
  // Installing and removing the callback 100 times gives a race between removal and an in-flight
  // delivery many chances to show.
  for (int round = 0; round < 100; ++round) {
    const std::uint64_t before = g_sink.calls.load();
    g_sink.closed = false;
    pump_.SetCallback(Record);
    ASSERT_TRUE(CallsReach(before + 1)) << "round " << round;
    pump_.SetCallback(nullptr);
    // Set only after SetCallback(nullptr) has returned, so any call counted in lateCalls started
    // after that return.
    g_sink.closed = true;
  }
  // Nothing waits to happen here: a stray call gets a short window to show itself.
  const std::uint64_t calls = g_sink.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_sink.calls.load(), calls);
  EXPECT_EQ(g_sink.lateCalls.load(), 0);
}

TEST_F(SimPump, StreamStandsStillWhileNobodyListens) {
  // Paced rather than full speed: one packet is due every 20000 ns.
  pump_.SetSource(std::make_unique<CountingSource>(20'000, false));  // 50000 per second
  pump_.Filter().Set(kPidAll, true);
  pump_.Start();
  for (int round = 0; round < 5; ++round) {
    pump_.SetCallback(Record);
    // The targets 100, 200 up to 500 are cumulative, because g_sink is not reset between rounds.
    ASSERT_TRUE(CallsReach(static_cast<std::uint64_t>(round + 1) * 100));
    pump_.SetCallback(nullptr);
  }
  const std::vector<std::uint64_t> numbers = Numbers();
  // Numbers must run 0, 1, 2 and on with no gap across rounds, so the source does not advance
  // while no callback is set.
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
}

TEST_F(SimPump, PacedSourceIsNotDeliveredAheadOfTime) {
  // 300 packets at one per 100 us take 30 ms; half of that is a safe lower bound on any machine.
  pump_.SetSource(std::make_unique<CountingSource>(100'000, false));
  pump_.Filter().Set(kPidAll, true);
  pump_.Start();
  const Clock::time_point start = Clock::now();
  pump_.SetCallback(Record);
  // 301 calls span 300 periods, because packet 0 is due at time zero.
  ASSERT_TRUE(CallsReach(301));
  const auto elapsed = Clock::now() - start;
  pump_.SetCallback(nullptr);
  EXPECT_GE(elapsed, std::chrono::milliseconds(15));
}

TEST_F(SimPump, StopJoinsTheThreadAndEndsDelivery) {
  pump_.SetSource(std::make_unique<CountingSource>(0, true));
  pump_.Filter().Set(kPidAll, true);
  pump_.Start();
  EXPECT_TRUE(pump_.Running());
  pump_.SetCallback(Record);
  ASSERT_TRUE(CallsReach(100));
  // Stop is called with Record still installed; closed is set after it returns, so any later call
  // counts as late.
  pump_.Stop();
  g_sink.closed = true;
  EXPECT_FALSE(pump_.Running());
  const std::uint64_t calls = g_sink.calls.load();
  // A restarted thread has neither source nor callback: nothing more arrives.
  pump_.Start();
  pump_.Stop();
  EXPECT_EQ(g_sink.calls.load(), calls);
  EXPECT_EQ(g_sink.lateCalls.load(), 0);
}

TEST_F(SimPump, SetSourceHandsBackThePreviousOne) {
  auto first = std::make_unique<CountingSource>(0, true);
  PacketSource* firstRaw = first.get();
  // The first SetSource has nothing to hand back, so it returns null.
  EXPECT_EQ(pump_.SetSource(std::move(first)), nullptr);
  pump_.Start();
  pump_.Filter().Set(kPidAll, true);
  pump_.SetCallback(Record);
  ASSERT_TRUE(CallsReach(100));
  // Passing null takes the source out of the pump and hands its ownership back to the test.
  const std::unique_ptr<PacketSource> back = pump_.SetSource(nullptr);
  EXPECT_EQ(back.get(), firstRaw);
}

}  // namespace
}  // namespace dvb::sim
