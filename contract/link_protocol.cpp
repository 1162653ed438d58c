/*
 * Implements the byte level of the link: 4-byte little-endian integers, lookups in the opcode
 * table, encoding of command and reply frames, client-side reply parsing and the server's
 * byte-at-a-time frame reader. Both encoders cut an oversized payload to the frame maximum instead
 * of failing, so the length byte always fits.
 */
#include "contract/link_protocol.h"

#include <algorithm>
#include <cstring>

namespace dvb::link {

// Byte order is fixed whatever the host's: LINK_BUSY 0x00AD0001 goes out as 01 00 AD 00.
void PutLinkInt(std::uint8_t* out, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::int32_t GetLinkInt(const std::uint8_t* in) {
  const std::uint32_t v =
      static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
      (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
  // Negative results survive the trip: bytes FF FF FF FF read back as -1.
  return static_cast<std::int32_t>(v);
}

// A linear scan of the seven entries; the first match is returned.
const OpcodeInfo* FindOpcode(std::uint8_t opcode) {
  for (const auto& info : kOpcodes) {
    if (info.opcode == opcode) return &info;
  }
  return nullptr;
}

const OpcodeInfo* FindCommand(std::uint32_t command) {
  for (const auto& info : kOpcodes) {
    if (info.command == command) return &info;
  }
  return nullptr;
}

std::size_t EncodeCommandFrame(std::uint8_t* out, std::uint8_t opcode,
                               std::span<const std::uint8_t> payload) {
  // Bytes past 254 are dropped silently. A 76-byte tune request gives length byte 77 and a 78-byte
  // frame.
  const std::size_t n = std::min(payload.size(), kMaxCommandPayload);
  out[0] = static_cast<std::uint8_t>(n + 1);
  out[1] = opcode;
  if (n > 0) std::memcpy(out + 2, payload.data(), n);
  return n + 2;
}

std::size_t EncodeReplyFrame(std::uint8_t* out, std::int32_t result,
                             std::span<const std::uint8_t> payload) {
  // The length byte counts the 4 result bytes: an 8-byte signal reply has length byte 12 and takes
  // 13 bytes.
  const std::size_t n = std::min(payload.size(), kMaxReplyPayload);
  out[0] = static_cast<std::uint8_t>(n + 4);
  PutLinkInt(out + 1, result);
  if (n > 0) std::memcpy(out + kReplyHeader, payload.data(), n);
  return n + kReplyHeader;
}

std::int32_t ParseReplyBody(std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
  if (body.size() < 4) return DR_BAD_PARAM;
  // Only the smaller of the payload and out is copied; extra payload bytes are ignored.
  const std::size_t n = std::min(body.size() - 4, out.size());
  if (n > 0) std::memcpy(out.data(), body.data() + 4, n);
  return GetLinkInt(body.data());
}

bool FrameReader::Feed(std::uint8_t byte) {
  if (waitingForLength_) {
    if (byte == 0) return false;
    length_ = byte;
    count_ = 0;
    waitingForLength_ = false;
    return false;
  }
  // length_ is at most 255 and body_ holds 255 bytes, so count_ stays inside it.
  body_[count_++] = byte;
  if (count_ < length_) return false;
  waitingForLength_ = true;
  return true;
}

}  // namespace dvb::link
