// A recording played in an endless loop, as a receiver would see one continuous broadcast.
//
// The first pass goes out as recorded. On every later pass each PID's continuity counters are
// moved on so that they continue from the pass before, and every PCR and every PES PTS/DTS is
// moved on by the duration of the passes before it, so that clocks keep running forward.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/sim/pacer.h"
#include "devices/sim/packet_source.h"

namespace dvb::sim {

class FileStream : public PacketSource {
 public:
  // packets: whole packets (a multiple of 188 bytes, at least one); pacer: their schedule.
  FileStream(std::vector<std::uint8_t> packets, Pacer pacer, bool fullSpeed);

  std::int64_t NextDueNs() const override;
  void Next(std::uint8_t* packet) override;
  bool FullSpeed() const override { return fullSpeed_; }

  std::size_t PacketCount() const { return count_; }
  std::uint64_t PassesDone() const { return pass_; }

 private:
  std::vector<std::uint8_t> packets_;
  std::size_t count_;
  Pacer pacer_;
  bool fullSpeed_;
  std::size_t index_ = 0;         // next packet of the pass
  std::uint64_t pass_ = 0;        // passes completed
  std::int64_t passStart_ = 0;    // 27 MHz ticks of stream time at which this pass began
  std::int64_t clockOffset_ = 0;  // passStart_ modulo the PCR wrap
  // Per PID: how far the counter moves on per pass (number of payload packets modulo 16), and
  // how far it has moved on for this pass.
  std::array<std::uint8_t, 8192> ccStep_{};
  std::array<std::uint8_t, 8192> ccShift_{};
};

}  // namespace dvb::sim
