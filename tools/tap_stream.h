// The packet path of dvbtap: a bounded queue from the plug-in's packet thread to the writer,
// and the checker that counts re-synchronisations in what is written.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace dvb::tap {

// Fixed room for whole packets. Push never waits for room: a full queue drops the packet and
// counts it, so a slow output never holds up the plug-in's thread.
class TPacketQueue {
 public:
  explicit TPacketQueue(std::size_t capacityPackets);

  // Any thread. False when the packet was dropped (queue full, or closed).
  bool Push(const std::uint8_t* packet);
  // Waits up to timeout for packets, then moves up to maxPackets of them into out (room for
  // maxPackets * 188 bytes). Returns the packets moved; 0 on a time-out or once closed and empty.
  std::size_t Pop(std::uint8_t* out, std::size_t maxPackets, std::chrono::milliseconds timeout);
  // Refuses further packets and wakes a waiting Pop; what is queued can still be taken.
  void Close();

  bool Closed() const;
  std::uint64_t Pushed() const;
  std::uint64_t Dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable packetsQueued_;
  std::vector<std::uint8_t> ring_;  // guarded by mutex_
  const std::size_t capacity_;
  std::size_t head_ = 0;       // guarded by mutex_
  std::size_t count_ = 0;      // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
  std::uint64_t pushed_ = 0;   // guarded by mutex_
  std::uint64_t dropped_ = 0;  // guarded by mutex_
};

// Counts packets that do not start with the sync byte, and continuity-counter breaks per PID.
// Writer thread only.
class TStreamCheck {
 public:
  TStreamCheck() { lastCounter_.fill(-1); }
  void Check(const std::uint8_t* packet);
  std::uint64_t Resyncs() const { return resyncs_; }

 private:
  std::array<std::int8_t, 8192> lastCounter_;  // -1 before the PID's first packet
  std::uint64_t resyncs_ = 0;
};

}  // namespace dvb::tap
