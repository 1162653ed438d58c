/*
 * Builds a packet schedule for a recording as a piecewise-linear map from packet index to 27 MHz
 * stream time, held as (packet, time) anchors that begin at packet 0 and end at (count, loop
 * duration). FromPcr takes the anchors from the recording's PCRs and FromBitrate from a constant
 * rate. TimeOf interpolates between the two anchors around an index.
 */
#include "devices/sim/pacer.h"

#include <algorithm>

#include "devices/sim/ts_packet.h"

namespace dvb::sim {

namespace {

constexpr std::int64_t kBitsPerPacket = static_cast<std::int64_t>(kTsPacketSize) * 8;

// A zero, backward or oversized step between neighbouring PCRs is not trusted as real time and is
// replaced by the average rate.
bool IsRealTimeStep(std::int64_t ticks) {
  return ticks > 0 && ticks <= Pacer::kMaxPcrStep;
}

}  // namespace

Pacer::Pacer(std::vector<std::pair<std::size_t, std::int64_t>> anchors)
    : count_(anchors.back().first), anchors_(std::move(anchors)) {}

std::optional<Pacer> Pacer::FromPcr(const PcrTrack& track, std::size_t count) {
  const std::vector<PcrPoint>& pts = track.points;
  // At least two PCRs are needed, and the last must lie inside the recording.
  if (pts.size() < 2 || pts.back().packet >= count) return std::nullopt;

  // The average rate over the steps that can be real time.
  std::int64_t realTicks = 0;
  std::int64_t realPackets = 0;
  for (std::size_t j = 0; j + 1 < pts.size(); ++j) {
    const std::int64_t ticks = PcrDistance(pts[j].pcr, pts[j + 1].pcr);
    if (!IsRealTimeStep(ticks)) continue;
    realTicks += ticks;
    realPackets += static_cast<std::int64_t>(pts[j + 1].packet - pts[j].packet);
  }
  if (realPackets == 0) return std::nullopt;
  const auto atAverage = [&](std::size_t packets) {
    // With 27,000,000 real ticks over 10,000 real packets, 1000 packets take 2,700,000 ticks.
    return MulDiv(static_cast<std::int64_t>(packets), realTicks, realPackets);
  };

  std::vector<std::pair<std::size_t, std::int64_t>> anchors;
  anchors.reserve(pts.size() + 2);
  std::int64_t t = atAverage(pts.front().packet);  // time of the first PCR packet
  // Packets before the first PCR are timed at the average rate, so the schedule always starts with
  // an anchor at packet 0.
  if (pts.front().packet > 0) anchors.emplace_back(0, 0);
  anchors.emplace_back(pts.front().packet, t);
  for (std::size_t j = 0; j + 1 < pts.size(); ++j) {
    const std::int64_t ticks = PcrDistance(pts[j].pcr, pts[j + 1].pcr);
    t += IsRealTimeStep(ticks) ? ticks : atAverage(pts[j + 1].packet - pts[j].packet);
    anchors.emplace_back(pts[j + 1].packet, t);
  }
  // The packets after the last PCR are also timed at the average rate, and the closing anchor at
  // count gives the loop duration.
  t += atAverage(count - pts.back().packet);
  anchors.emplace_back(count, t);
  if (t <= 0) return std::nullopt;
  return Pacer(std::move(anchors));
}

Pacer Pacer::FromBitrate(std::size_t count, std::int64_t bitrate) {
  const std::int64_t duration =
      std::max<std::int64_t>(1, MulDiv(static_cast<std::int64_t>(count), kBitsPerPacket * kPcrHz,
                                       std::max<std::int64_t>(1, bitrate)));
  return Pacer({{0, 0}, {count, duration}});
}

std::int64_t Pacer::TimeOf(std::size_t index) const {
  // Any index at or past the end maps to the loop duration.
  if (index >= count_) return LoopDuration();
  // The first anchor past index; the one before it is at or before index.
  const auto next = std::upper_bound(
      anchors_.begin(), anchors_.end(), index,
      [](std::size_t i, const std::pair<std::size_t, std::int64_t>& a) { return i < a.first; });
  // The first anchor sits at packet 0 and index is below count_, so next is never the first anchor
  // nor past the end.
  const auto prev = next - 1;
  const std::int64_t span = next->second - prev->second;
  const auto packets = static_cast<std::int64_t>(next->first - prev->first);
  // Anchors (100, 1000) and (200, 3000) put packet 150 at 1000 + 50 * 2000 / 100 = 2000 ticks.
  return prev->second + MulDiv(static_cast<std::int64_t>(index - prev->first), span, packets);
}

std::int64_t Pacer::AverageBitrate() const {
  // Bits times ticks per second, divided by the ticks of one pass, gives bits per second.
  return MulDiv(static_cast<std::int64_t>(count_), kBitsPerPacket * kPcrHz, LoopDuration());
}

}  // namespace dvb::sim
