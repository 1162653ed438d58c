/*
 * Implements the ring over one vector: Write and Read each copy in at most two pieces, one up to
 * the end of the storage and one from its start, and both keep freeBytes_ + usedBytes_ equal to
 * capacity_. TRingBufferCS forwards each call to the base under one mutex, so each single call is
 * atomic against the others.
 */
#include "server/core/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace dvb {

TRingBufferBasic::TRingBufferBasic(std::int32_t capacity) {
  capacity_ = std::max<std::int32_t>(capacity, 0);
  // A capacity of 0 gives empty storage; every Write then stores nothing and every Read returns 0.
  data_.assign(static_cast<std::size_t>(capacity_), 0);
  Clear();
}

void TRingBufferBasic::SetCapacity(std::int32_t capacity) {
  capacity = std::max<std::int32_t>(capacity, 0);
  if (capacity == capacity_) return;
  data_.assign(static_cast<std::size_t>(capacity), 0);
  // Asks the vector to release spare storage, which assign alone keeps when the size falls.
  data_.shrink_to_fit();
  capacity_ = capacity;
  Clear();
}

void TRingBufferBasic::Clear() {
  readPos_ = 0;
  writePos_ = 0;
  freeBytes_ = capacity_;
  usedBytes_ = 0;
}

std::int32_t TRingBufferBasic::Write(const void* source, std::int32_t length) {
  if (length > freeBytes_) {
    switch (overflowMode_) {
      case RB_REJECT:
        length = 0;
        break;
      case RB_PARTIAL:
        length = freeBytes_;
        break;
      case RB_OVERWRITE: {
        // Only the first capacity bytes of an oversized source can be kept.
        length = std::min(length, capacity_);
        // Example: capacity 10, 3 free, 5 to write: the 2 oldest bytes are skipped by moving
        // readPos_, after which exactly 5 are free.
        const std::int32_t dropped = length - freeBytes_;
        readPos_ += dropped;
        if (readPos_ >= capacity_) readPos_ -= capacity_;
        freeBytes_ += dropped;
        usedBytes_ -= dropped;
        break;
      }
    }
  }
  if (length <= 0) return 0;

  const auto* from = static_cast<const std::uint8_t*>(source);
  std::uint8_t* const block = data_.data();
  // Example: capacity 10, writePos_ 8, length 5: tail is 2, the bytes go to 8..9 and 0..2, and
  // writePos_ ends at 3.
  const std::int32_t tail = capacity_ - writePos_;
  if (tail >= length) {
    std::memcpy(block + writePos_, from, static_cast<std::size_t>(length));
    writePos_ += length;
    // Keeps writePos_ below capacity_ when a write ends exactly at the end of the storage.
    if (writePos_ == capacity_) writePos_ = 0;
  } else {
    std::memcpy(block + writePos_, from, static_cast<std::size_t>(tail));
    std::memcpy(block, from + tail, static_cast<std::size_t>(length - tail));
    writePos_ = length - tail;
  }
  usedBytes_ += length;
  freeBytes_ -= length;
  return length;
}

std::int32_t TRingBufferBasic::Read(void* destination, std::int32_t length) {
  // A negative length also returns 0 without touching the buffer.
  length = std::min(length, usedBytes_);
  if (length <= 0) return 0;

  auto* to = static_cast<std::uint8_t*>(destination);
  const std::uint8_t* const block = data_.data();
  const std::int32_t tail = capacity_ - readPos_;
  if (tail >= length) {
    std::memcpy(to, block + readPos_, static_cast<std::size_t>(length));
    readPos_ += length;
    if (readPos_ == capacity_) readPos_ = 0;
  } else {
    std::memcpy(to, block + readPos_, static_cast<std::size_t>(tail));
    std::memcpy(to + tail, block, static_cast<std::size_t>(length - tail));
    readPos_ = length - tail;
  }
  usedBytes_ -= length;
  freeBytes_ += length;
  return length;
}

std::int32_t TRingBufferCS::Capacity() const {
  // Even the plain getters lock, since the counters change under the writer thread.
  std::lock_guard guard(lock_);
  return TRingBufferBasic::Capacity();
}

std::int32_t TRingBufferCS::FreeBytes() const {
  std::lock_guard guard(lock_);
  return TRingBufferBasic::FreeBytes();
}

std::int32_t TRingBufferCS::UsedBytes() const {
  std::lock_guard guard(lock_);
  return TRingBufferBasic::UsedBytes();
}

void TRingBufferCS::SetCapacity(std::int32_t capacity) {
  std::lock_guard guard(lock_);
  TRingBufferBasic::SetCapacity(capacity);
}

void TRingBufferCS::Clear() {
  std::lock_guard guard(lock_);
  TRingBufferBasic::Clear();
}

std::int32_t TRingBufferCS::Write(const void* source, std::int32_t length) {
  std::lock_guard guard(lock_);
  return TRingBufferBasic::Write(source, length);
}

std::int32_t TRingBufferCS::Read(void* destination, std::int32_t length) {
  std::lock_guard guard(lock_);
  return TRingBufferBasic::Read(destination, length);
}

}  // namespace dvb
