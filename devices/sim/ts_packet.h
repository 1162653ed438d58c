// Field accessors for one 188-byte transport-stream packet, and the clock arithmetic of its
// timestamps. Every accessor takes a packet that starts with the sync byte; none reads past 188.
#pragma once

#include <cstdint>
#include <optional>

#include "contract/dvb_plugin.h"

namespace dvb::sim {

inline constexpr std::uint16_t kNullPid = 0x1FFF;
// The program clock counts 27 MHz ticks: a 33-bit base of 90 kHz times 300 plus a 9-bit extension.
inline constexpr std::int64_t kPcrHz = 27'000'000;
inline constexpr std::int64_t kPcrWrap = (std::int64_t{1} << 33) * 300;
// PES timestamps count 90 kHz ticks in 33 bits.
inline constexpr std::int64_t kPtsWrap = std::int64_t{1} << 33;

constexpr bool PayloadUnitStart(const std::uint8_t* p) {
  return (p[1] & 0x40) != 0;
}
constexpr bool HasAdaptationField(const std::uint8_t* p) {
  return (p[3] & 0x20) != 0;
}
constexpr bool HasPayload(const std::uint8_t* p) {
  return (p[3] & 0x10) != 0;
}
constexpr std::uint8_t ContinuityCounter(const std::uint8_t* p) {
  return p[3] & 0x0F;
}
constexpr void SetContinuityCounter(std::uint8_t* p, unsigned cc) {
  p[3] = static_cast<std::uint8_t>((p[3] & 0xF0) | (cc & 0x0F));
}

// Offset of the first payload byte, or 188 when the packet has no payload or a malformed
// adaptation field (one that would reach past the packet).
int PayloadOffset(const std::uint8_t* packet);

// The PCR in 27 MHz ticks when the adaptation field carries one.
std::optional<std::int64_t> ReadPcr(const std::uint8_t* packet);
// Rewrites the PCR of a packet that carries one; the value is taken modulo kPcrWrap.
// Returns false (and changes nothing) when the packet has no PCR.
bool WritePcr(std::uint8_t* packet, std::int64_t pcr);
// Encodes a PCR into the six bytes of the adaptation field that hold it.
void EncodePcr(std::uint8_t* six, std::int64_t pcr);

// Adds offset90 (90 kHz ticks) to the PTS and DTS of a PES header that starts in this packet's
// payload (payload_unit_start set, start code 00 00 01, a stream id that carries the optional
// header), modulo kPtsWrap, keeping the marker bits. Returns false when there is nothing to shift.
bool ShiftPesTimestamps(std::uint8_t* packet, std::int64_t offset90);
// Reads a 33-bit PES timestamp from its five bytes; writes one keeping the 4-bit prefix.
std::int64_t DecodeTimestamp(const std::uint8_t* five);
void EncodeTimestamp(std::uint8_t* five, unsigned prefix, std::int64_t value);

// a * b / c rounded down, without overflow in the product (c > 0, a and b not negative).
std::int64_t MulDiv(std::int64_t a, std::int64_t b, std::int64_t c);

// Forward distance from PCR a to PCR b around the wrap, in 0..kPcrWrap-1.
constexpr std::int64_t PcrDistance(std::int64_t a, std::int64_t b) {
  const std::int64_t d = (b - a) % kPcrWrap;
  return d < 0 ? d + kPcrWrap : d;
}

}  // namespace dvb::sim
