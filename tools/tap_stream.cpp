/*
 * Carries 188-byte packets from the plug-in's thread to the writer through a bounded ring, and
 * checks each packet of the stream. Push copies one packet in under the mutex; it refuses the
 * packet when the ring is closed, and counts it as dropped when the ring is full. Pop waits up to
 * a timeout, then moves as many packets as fit. Close wakes the waiter, which still drains what
 * remains. TStreamCheck counts bad sync bytes and continuity-counter breaks per PID.
 */
#include "tools/tap_stream.h"

#include <algorithm>
#include <cstring>

#include "contract/dvb_plugin.h"

namespace dvb::tap {

// A capacity of 0 is raised to 1.
TPacketQueue::TPacketQueue(std::size_t capacityPackets)
    : ring_(std::max<std::size_t>(capacityPackets, 1) * kTsPacketSize),
      capacity_(std::max<std::size_t>(capacityPackets, 1)) {}

bool TPacketQueue::Push(const std::uint8_t* packet) {
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    if (count_ == capacity_) {
      ++dropped_;
      return false;
    }
    const std::size_t slot = (head_ + count_) % capacity_;
    std::memcpy(ring_.data() + slot * kTsPacketSize, packet, kTsPacketSize);
    wasEmpty = count_++ == 0;
    ++pushed_;
  }
  // Notifies only on the change from empty to non-empty, the only state in which Pop can be
  // waiting for data.
  if (wasEmpty) packetsQueued_.notify_one();
  return true;
}

std::size_t TPacketQueue::Pop(std::uint8_t* out, std::size_t maxPackets,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  packetsQueued_.wait_for(lock, timeout, [this] { return count_ > 0 || closed_; });
  std::size_t moved = 0;
  while (moved < maxPackets && count_ > 0) {
    // Contiguous run up to the end of the ring.
    const std::size_t run = std::min({maxPackets - moved, count_, capacity_ - head_});
    std::memcpy(out + moved * kTsPacketSize, ring_.data() + head_ * kTsPacketSize,
                run * kTsPacketSize);
    head_ = (head_ + run) % capacity_;
    count_ -= run;
    moved += run;
  }
  return moved;
}

void TPacketQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  packetsQueued_.notify_all();
}

bool TPacketQueue::Closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::uint64_t TPacketQueue::Pushed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushed_;
}

std::uint64_t TPacketQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void TStreamCheck::Check(const std::uint8_t* packet) {
  if (packet[0] != kTsSync) {
    ++resyncs_;
    return;
  }
  const std::uint16_t pid = TsPid(packet);
  if (pid == 0x1FFF) return;
  const int control = (packet[3] >> 4) & 0x3;
  const bool hasPayload = (control & 0x1) != 0;
  if (!hasPayload) return;
  const auto counter = static_cast<std::int8_t>(packet[3] & 0x0F);
  // Needs an adaptation field of non-zero length whose first flag byte has its top bit, the
  // discontinuity indicator, set.
  const bool discontinuity = (control & 0x2) != 0 && packet[4] > 0 && (packet[5] & 0x80) != 0;
  const std::int8_t last = lastCounter_[pid];
  // A negative last means no earlier packet for this PID. Counter 0 after 15 passes, since (15 +
  // 1) & 0x0F is 0, and an equal counter passes as a repeat.
  if (last >= 0 && !discontinuity && counter != last && counter != ((last + 1) & 0x0F)) {
    ++resyncs_;
  }
  lastCounter_[pid] = counter;
}

}  // namespace dvb::tap
