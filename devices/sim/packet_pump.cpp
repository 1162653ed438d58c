/*
 * Runs the tuner's packet thread and the control calls that share lock_ with it. A control call
 * takes a ControlTurn, which counts itself in controlWaiting_ before it locks. Run holds lock_
 * between bursts, so when it sees that count it waits on changed_ until the count is back to zero.
 * Run keeps a wall-clock start and the source's stream time at that start, and delivers every
 * packet whose due time the elapsed wall time has reached. A new source or callback sets
 * restartClock_, so the next paced burst takes a fresh start.
 */
#include "devices/sim/packet_pump.h"

#include <chrono>

namespace dvb::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr auto kMinSleep = std::chrono::milliseconds(1);
// Half a second of stream time: when the thread is further behind than this, Run takes a new start
// instead of delivering the backlog.
constexpr std::int64_t kMaxLagNs = 500'000'000;
// Packets per burst: paced bursts rarely reach this (55 Mbit/s is ~37 packets per ms); it only
// bounds the catching up after a stall. Full-speed bursts are shorter so control calls get in.
constexpr int kMaxPacedBurst = 4096;
constexpr int kFullSpeedBurst = 256;

}  // namespace

void PidFilter::Clear() {
  for (std::atomic<bool>& f : flags_) f.store(false, std::memory_order_relaxed);
}

// The count goes up before the lock is requested, so the thread yields between bursts even while
// this call is still blocked on lock_.
PacketPump::ControlTurn::ControlTurn(PacketPump& pump) : pump_(pump) {
  pump_.controlWaiting_.fetch_add(1, std::memory_order_relaxed);
  lock_ = std::unique_lock<std::mutex>(pump_.lock_);
  pump_.controlWaiting_.fetch_sub(1, std::memory_order_relaxed);
}

// Notifying after the unlock lets the woken thread take lock_ at once; this is also what ends the
// thread's wait for controlWaiting_ to fall.
PacketPump::ControlTurn::~ControlTurn() {
  lock_.unlock();
  pump_.changed_.notify_all();
}

PacketPump::~PacketPump() {
  Stop();
}

void PacketPump::Start() {
  if (thread_.joinable()) return;
  {
    ControlTurn turn(*this);
    stopping_ = false;
  }
  thread_ = std::thread(&PacketPump::Run, this);
}

// The join happens outside any turn, because the thread needs lock_ to see stopping_ and leave.
// The old source is moved into a local declared before the turn, so it is destroyed after the turn
// has released lock_.
void PacketPump::Stop() {
  if (thread_.joinable()) {
    {
      ControlTurn turn(*this);
      stopping_ = true;
    }
    thread_.join();
  }
  std::unique_ptr<PacketSource> old;
  {
    ControlTurn turn(*this);
    callback_ = nullptr;
    old = std::move(source_);
  }
}

void PacketPump::SetCallback(TsPacketCallback callback) {
  ControlTurn turn(*this);
  callback_ = callback;
  restartClock_ = true;
}

std::unique_ptr<PacketSource> PacketPump::SetSource(std::unique_ptr<PacketSource> source) {
  ControlTurn turn(*this);
  std::swap(source_, source);
  restartClock_ = true;
  return source;
}

void PacketPump::DeliverOne(TsPacketCallback callback, std::uint8_t* packet) {
  source_->Next(packet);
  if (!filter_.Passes(TsPid(packet))) return;
  callback(packet);
  delivered_.fetch_add(1, std::memory_order_relaxed);
}

void PacketPump::Run() {
  std::array<std::uint8_t, kTsPacketSize> packet{};
  Clock::time_point startWall;  // when the stream time below was due
  std::int64_t startStream = 0;
  bool started = false;

  std::unique_lock<std::mutex> lock(lock_);
  while (!stopping_) {
    // The wait releases lock_ so the waiting control call can take it, and returns once no call is
    // waiting or the pump is stopping.
    if (controlWaiting_.load(std::memory_order_relaxed) > 0) {
      changed_.wait(lock, [this] {
        return controlWaiting_.load(std::memory_order_relaxed) == 0 || stopping_;
      });
      continue;
    }
    // Dropping the start means the idle spell does not count as lag once a source and a callback
    // are both set again.
    if (!source_ || !callback_) {
      changed_.wait(lock);
      started = false;
      continue;
    }
    if (restartClock_) {
      restartClock_ = false;
      started = false;
    }
    const TsPacketCallback callback = callback_;
    if (source_->FullSpeed()) {
      for (int i = 0; i < kFullSpeedBurst; ++i) DeliverOne(callback, packet.data());
      continue;
    }

    const Clock::time_point now = Clock::now();
    if (!started) {
      startWall = now;
      startStream = source_->NextDueNs();
      started = true;
    }
    // Example: started at stream time 1,000,000 ns with 2 ms of wall time gone, packets due up to
    // 3,000,000 ns go out in this burst.
    const std::int64_t dueBy = startStream + nanoseconds(now - startWall).count();
    for (int i = 0; i < kMaxPacedBurst && source_->NextDueNs() <= dueBy; ++i) {
      DeliverOne(callback, packet.data());
    }
    const std::int64_t next = source_->NextDueNs();
    // Behind by more than kMaxLagNs, the thread restarts the clock at the next packet instead of
    // racing through the backlog.
    if (dueBy - next > kMaxLagNs) {
      started = false;
      continue;
    }
    const Clock::time_point due = startWall + nanoseconds(next - startStream);
    // A control call's notify ends this sleep early.
    changed_.wait_until(lock, std::max(due, now + kMinSleep));
  }
}

}  // namespace dvb::sim
