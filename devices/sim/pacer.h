// When each packet of one pass through a recording goes out: a piecewise-linear schedule in
// 27 MHz ticks from the first packet, taken from the recording's own PCRs or from a bit rate.
//
// Between two PCRs the packets are spread evenly over the PCR difference. Before the first PCR,
// after the last one, and across a PCR step that cannot be real time (backwards, or more than
// a second), the packets run at the recording's average rate. The pass ends at the time the
// packet after the last one would go out, so a loop of the recording keeps the same pace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "devices/sim/pcr_reader.h"

namespace dvb::sim {

class Pacer {
 public:
  // Longest PCR step taken as real time; the standard asks for one PCR every 100 ms at most.
  static constexpr std::int64_t kMaxPcrStep = 27'000'000;

  // The schedule from the PCRs of a recording of count packets; empty when fewer than two PCRs
  // make a usable step or the pass would take no time.
  static std::optional<Pacer> FromPcr(const PcrTrack& track, std::size_t count);
  // An even schedule at a bit rate (bit/s, above 0) for count packets (above 0).
  static Pacer FromBitrate(std::size_t count, std::int64_t bitrate);

  std::size_t PacketCount() const { return count_; }
  // When packet index (0..PacketCount(), the last meaning the end of the pass) goes out.
  std::int64_t TimeOf(std::size_t index) const;
  // Duration of one pass, in 27 MHz ticks (above 0).
  std::int64_t LoopDuration() const { return anchors_.back().second; }
  // Bit rate of the whole pass, rounded down.
  std::int64_t AverageBitrate() const;

 private:
  explicit Pacer(std::vector<std::pair<std::size_t, std::int64_t>> anchors);

  std::size_t count_ = 0;
  // (packet index, time) with increasing indexes and non-decreasing times, from (0, 0) to
  // (count_, LoopDuration()).
  std::vector<std::pair<std::size_t, std::int64_t>> anchors_;
};

}  // namespace dvb::sim
