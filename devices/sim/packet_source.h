// What the packet thread delivers: an endless sequence of packets, each with the stream time at
// which it is due. Not thread-safe: the packet pump uses it under its own lock only.
#pragma once

#include <cstdint>

namespace dvb::sim {

class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // When the next packet is due, in nanoseconds of stream time; never decreases.
  virtual std::int64_t NextDueNs() const = 0;
  // Writes the next packet (188 bytes) and moves on to the one after it.
  virtual void Next(std::uint8_t* packet) = 0;
  // True when packets go out as fast as they are taken, without regard to their time.
  virtual bool FullSpeed() const = 0;
};

}  // namespace dvb::sim
