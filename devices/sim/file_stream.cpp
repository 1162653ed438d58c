/*
 * Plays a loaded recording packet by packet in an endless loop. The constructor works out, per
 * PID, how far the continuity counter advances over one pass. From the second pass on, Next adds
 * the accumulated counter shift to each packet and the clock offset to its PCR and PES timestamps.
 * NextDueNs turns the pacer's 27 MHz schedule, offset by the start of the current pass, into
 * nanoseconds.
 */
#include "devices/sim/file_stream.h"

#include <cstring>

#include "devices/sim/ts_packet.h"

namespace dvb::sim {

FileStream::FileStream(std::vector<std::uint8_t> packets, Pacer pacer, bool fullSpeed)
    : packets_(std::move(packets)),
      count_(packets_.size() / kTsPacketSize),
      pacer_(std::move(pacer)),
      fullSpeed_(fullSpeed) {
  // The next pass must start one past the last counter of this one: the step is the distance
  // from the first payload counter to the last, plus one.
  std::array<std::int16_t, 8192> first;
  // First and last payload counters seen per PID; -1 marks a PID without payload packets, whose
  // step stays 0.
  std::array<std::int16_t, 8192> last;
  first.fill(-1);
  last.fill(-1);
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint8_t* p = packets_.data() + i * kTsPacketSize;
    if (!HasPayload(p)) continue;
    const std::uint16_t pid = TsPid(p);
    if (first[pid] < 0) first[pid] = ContinuityCounter(p);
    last[pid] = ContinuityCounter(p);
  }
  for (std::size_t pid = 0; pid < ccStep_.size(); ++pid) {
    if (pid == kNullPid || first[pid] < 0) continue;
    // Counters 3 to 9 give a step of 7. Counters 14, 15, 0, 1 give (1 - 14 + 1) & 0x0F = 4, the
    // four packets of the pass.
    ccStep_[pid] = static_cast<std::uint8_t>((last[pid] - first[pid] + 1) & 0x0F);
  }
}

std::int64_t FileStream::NextDueNs() const {
  // Multiplying ticks by 1000 and dividing by the ticks per microsecond gives nanoseconds.
  return MulDiv(passStart_ + pacer_.TimeOf(index_), 1000, kPcrHz / 1'000'000);
}

void FileStream::Next(std::uint8_t* packet) {
  std::memcpy(packet, packets_.data() + index_ * kTsPacketSize, kTsPacketSize);
  if (pass_ > 0) {
    const std::uint16_t pid = TsPid(packet);
    if (ccShift_[pid] != 0) {
      SetContinuityCounter(packet, ContinuityCounter(packet) + ccShift_[pid]);
    }
    if (const std::optional<std::int64_t> pcr = ReadPcr(packet)) {
      WritePcr(packet, *pcr + clockOffset_);
    }
    // PES timestamps run at 90 kHz, 1/300 of the 27 MHz PCR clock, hence the division.
    ShiftPesTimestamps(packet, clockOffset_ / 300);
  }
  if (++index_ < count_) return;
  // The wrap to a new pass adds one loop duration to the schedule and to the clock offset, and one
  // step to every PID's counter shift.
  index_ = 0;
  ++pass_;
  passStart_ += pacer_.LoopDuration();
  clockOffset_ = (clockOffset_ + pacer_.LoopDuration()) % kPcrWrap;
  for (std::size_t pid = 0; pid < ccShift_.size(); ++pid) {
    ccShift_[pid] = static_cast<std::uint8_t>((ccShift_[pid] + ccStep_[pid]) & 0x0F);
  }
}

}  // namespace dvb::sim
