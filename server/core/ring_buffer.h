// A fixed-capacity byte ring buffer.
//
// TRingBufferBasic is the unlocked buffer for one thread. TRingBufferCS is the same buffer with
// every operation under its own lock: the send queue between the device's packet thread (writer)
// and the data-link sender (reader), whose fill level the window also reads.
//
// A write that does not fit follows OverflowMode: RB_REJECT stores nothing (so a queue fed with
// whole packets only ever holds whole packets), RB_PARTIAL stores what fits, RB_OVERWRITE drops
// the oldest bytes to make room.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace dvb {

enum RbOverflowMode : std::uint8_t {
  RB_REJECT = 0,
  RB_PARTIAL = 1,
  RB_OVERWRITE = 2,
};

class TRingBufferBasic {
 public:
  // A negative capacity is taken as 0. The storage is zero-filled; OverflowMode is RB_REJECT.
  explicit TRingBufferBasic(std::int32_t capacity);
  TRingBufferBasic(const TRingBufferBasic&) = delete;
  TRingBufferBasic& operator=(const TRingBufferBasic&) = delete;

  std::int32_t Capacity() const { return capacity_; }
  std::int32_t FreeBytes() const { return freeBytes_; }
  std::int32_t UsedBytes() const { return usedBytes_; }

  RbOverflowMode OverflowMode() const { return overflowMode_; }
  void SetOverflowMode(RbOverflowMode mode) { overflowMode_ = mode; }

  // Same capacity: nothing happens and the content stays. Otherwise the storage takes the new
  // size and the buffer is emptied.
  void SetCapacity(std::int32_t capacity);
  // Empties the buffer; the stored bytes themselves are left as they are.
  void Clear();

  // Stores up to length bytes and returns how many were stored (0 for a length of 0 or less).
  std::int32_t Write(const void* source, std::int32_t length);
  // Takes up to length bytes, oldest first, and returns how many were taken.
  std::int32_t Read(void* destination, std::int32_t length);

 private:
  std::vector<std::uint8_t> data_;
  std::int32_t capacity_ = 0;
  std::int32_t readPos_ = 0;   // index of the oldest stored byte, below capacity_
  std::int32_t writePos_ = 0;  // (readPos_ + usedBytes_) modulo capacity_
  std::int32_t freeBytes_ = 0;
  std::int32_t usedBytes_ = 0;
  RbOverflowMode overflowMode_ = RB_REJECT;
};

// The locked buffer. The unlocked base is private so that no caller can reach around the lock.
// The lock is held only for the copy and the counter updates; a sequence of two calls (UsedBytes,
// then Read) is not atomic, so a reader must accept data arriving or being cleared in between.
class TRingBufferCS : private TRingBufferBasic {
 public:
  explicit TRingBufferCS(std::int32_t capacity) : TRingBufferBasic(capacity) {}

  std::int32_t Capacity() const;
  std::int32_t FreeBytes() const;
  // Any thread.
  std::int32_t UsedBytes() const;

  // Set before the buffer is shared between threads.
  using TRingBufferBasic::OverflowMode;
  using TRingBufferBasic::SetOverflowMode;

  void SetCapacity(std::int32_t capacity);
  void Clear();
  std::int32_t Write(const void* source, std::int32_t length);
  std::int32_t Read(void* destination, std::int32_t length);

 private:
  mutable std::mutex lock_;  // guards every member of the base but the overflow mode
};

}  // namespace dvb
