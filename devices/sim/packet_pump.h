// The tuner's packet thread: takes packets from the tuned source at their due time and hands
// those of the selected PIDs to the host's packet callback.
//
// Paced sources go out in small bursts: the thread sleeps until the next packet is due, but at
// least 1 ms, against deadlines taken from one fixed start, so the pace does not drift. A thread
// that falls more than half a second behind (a slow callback) carries on from the current time
// instead of racing. Full-speed sources go out in bursts with no sleep at all. While there is no
// source or no callback the thread sleeps and the source stands still, so the host sees one
// unbroken stream whenever it listens.
//
// Locks: lock_ guards the callback, the source and the thread's run state. The thread holds it
// while it delivers a burst, so once SetCallback has returned no burst with the old callback is
// running or can start. Control calls announce themselves in controlWaiting_, and the thread
// steps aside between bursts for them, so a full-speed thread cannot starve them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "contract/dvb_plugin.h"
#include "devices/sim/packet_source.h"

namespace dvb::sim {

// Which PIDs reach the callback: one flag per PID and one (index 8192) for all of them.
class PidFilter {
 public:
  void Set(std::uint16_t pid, bool on) { flags_[pid].store(on, std::memory_order_relaxed); }
  void Clear();
  bool Passes(std::uint16_t pid) const {
    return flags_[kPidAll].load(std::memory_order_relaxed) ||
           flags_[pid].load(std::memory_order_relaxed);
  }

 private:
  // atomic: written by control calls, read by the packet thread.
  std::array<std::atomic<bool>, kPidAll + 1> flags_{};
};

class PacketPump {
 public:
  PacketPump() = default;
  ~PacketPump();
  PacketPump(const PacketPump&) = delete;
  PacketPump& operator=(const PacketPump&) = delete;

  // Starts the thread (a no-op when it runs). May throw std::system_error.
  void Start();
  // Ends and joins the thread, then drops the source and the callback.
  void Stop();
  bool Running() const { return thread_.joinable(); }

  // From the return on, only the new callback (or none, for null) is called.
  void SetCallback(TsPacketCallback callback);
  // Switches to another source (null: deliver nothing) and returns the previous one, which the
  // thread no longer uses.
  std::unique_ptr<PacketSource> SetSource(std::unique_ptr<PacketSource> source);

  PidFilter& Filter() { return filter_; }
  // Packets handed to the callback since the pump was made.
  std::uint64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  // Holds lock_ for one control call, ahead of the thread's next burst.
  class ControlTurn {
   public:
    explicit ControlTurn(PacketPump& pump);
    ~ControlTurn();
    ControlTurn(const ControlTurn&) = delete;
    ControlTurn& operator=(const ControlTurn&) = delete;

   private:
    PacketPump& pump_;
    std::unique_lock<std::mutex> lock_;
  };

  void Run();
  // Takes one packet from the source and hands it on if its PID passes. Called with lock_ held.
  void DeliverOne(TsPacketCallback callback, std::uint8_t* packet);

  std::mutex lock_;
  // Signalled when the callback, the source or the run state changes, and after a control turn.
  std::condition_variable changed_;
  std::atomic<int> controlWaiting_{0};    // atomic: control calls waiting for lock_
  TsPacketCallback callback_ = nullptr;   // guarded by lock_
  std::unique_ptr<PacketSource> source_;  // guarded by lock_
  bool stopping_ = false;                 // guarded by lock_
  bool restartClock_ = false;             // guarded by lock_: the source or callback changed
  std::thread thread_;                    // Start and Stop only (the owner serialises them)
  PidFilter filter_;
  std::atomic<std::uint64_t> delivered_{0};  // atomic: written by the thread, read anywhere
};

}  // namespace dvb::sim
