/*
 * Collects the recording's PCR clock in one pass in file order: the first packet with a PCR fixes
 * the PID, and PCRs on any other PID are skipped.
 */
#include "devices/sim/pcr_reader.h"

#include "devices/sim/ts_packet.h"

namespace dvb::sim {

PcrTrack ReadPcrTrack(const std::uint8_t* packets, std::size_t count) {
  PcrTrack track;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = packets + i * kTsPacketSize;
    const std::optional<std::int64_t> pcr = ReadPcr(p);
    if (!pcr) continue;
    const std::uint16_t pid = TsPid(p);
    if (!track.pid) track.pid = pid;
    if (pid == *track.pid) track.points.push_back({i, *pcr});
  }
  return track;
}

}  // namespace dvb::sim
