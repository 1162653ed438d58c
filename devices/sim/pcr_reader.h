// Finds the clock of a recorded transport stream: the first PID that carries a PCR, and every
// PCR on that PID with the index of the packet that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dvb::sim {

struct PcrPoint {
  std::size_t packet;  // index of the packet in the file
  std::int64_t pcr;    // 27 MHz ticks, as read (not unwrapped)
};

struct PcrTrack {
  std::optional<std::uint16_t> pid;  // empty when no packet carries a PCR
  std::vector<PcrPoint> points;      // in file order
};

// Reads count whole packets of 188 bytes each, every one starting with the sync byte.
PcrTrack ReadPcrTrack(const std::uint8_t* packets, std::size_t count);

}  // namespace dvb::sim
