// The packets of Dev_Feed, the benchmarks' feeder tuner: each one carries the moment the feeder
// handed it to its host, so that a host on the same machine (same clock) can tell how long the
// packet took to reach it.
//
// Layout after the 4-byte header (payload only, continuity counter per PID):
//   bytes 4..7    "FEED"
//   bytes 8..15   sequence over all PIDs, from 0, little-endian
//   bytes 16..23  CLOCK_MONOTONIC nanoseconds when the packet was handed over, little-endian
//   bytes 24..187 (sequence + k) modulo 256 for byte 24 + k, 0 in place of the sync byte
#pragma once

#include <time.h>

#include <cstdint>
#include <cstring>

#include "contract/dvb_plugin.h"

namespace dvb::feed {

inline constexpr std::uint16_t kFeedPids[] = {0x200, 0x201, 0x202, 0x203};
inline constexpr int kFeedPidCount = 4;
inline constexpr char kFeedMark[4] = {'F', 'E', 'E', 'D'};
inline constexpr std::size_t kFillStart = 24;

inline std::int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline void PutLe64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t GetLe64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

inline std::uint8_t FillByte(std::uint64_t sequence, std::size_t k) {
  const auto v = static_cast<std::uint8_t>(sequence + k);
  return v == kTsSync ? 0x00 : v;
}

// Everything but the stamp, which goes in with Stamp just before the hand-over.
inline void WriteFeedPacket(std::uint8_t* p, std::uint16_t pid, unsigned cc,
                            std::uint64_t sequence) {
  p[0] = kTsSync;
  p[1] = static_cast<std::uint8_t>((pid >> 8) & 0x1F);
  p[2] = static_cast<std::uint8_t>(pid);
  p[3] = static_cast<std::uint8_t>(0x10 | (cc & 0x0F));
  std::memcpy(p + 4, kFeedMark, 4);
  PutLe64(p + 8, sequence);
  PutLe64(p + 16, 0);
  for (std::size_t k = 0; kFillStart + k < kTsPacketSize; ++k)
    p[kFillStart + k] = FillByte(sequence, k);
}

inline void Stamp(std::uint8_t* p, std::int64_t ns) {
  PutLe64(p + 16, static_cast<std::uint64_t>(ns));
}

struct FeedMark {
  std::uint64_t sequence;
  std::int64_t stampNs;
};

// False when the packet is not a whole, undamaged feeder packet.
inline bool ReadFeedPacket(const std::uint8_t* p, FeedMark& mark) {
  if (p[0] != kTsSync || std::memcmp(p + 4, kFeedMark, 4) != 0) return false;
  mark.sequence = GetLe64(p + 8);
  mark.stampNs = static_cast<std::int64_t>(GetLe64(p + 16));
  for (std::size_t k = 0; kFillStart + k < kTsPacketSize; ++k) {
    if (p[kFillStart + k] != FillByte(mark.sequence, k)) return false;
  }
  return true;
}

}  // namespace dvb::feed
