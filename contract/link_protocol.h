// The link between the network plug-in and the device server: handshake values, link integers,
// command and reply frames, and the opcode table that both ends read.
//
// Command link: client sends LINK_REQUEST, server answers LINK_ACCEPTED (or LINK_BUSY and closes),
// client sends its MSS, server sends a SessionId; then CommandFrames go up and exactly one
// ReplyFrame comes back for each, in order.
// Data link: client sends the SessionId once; then raw 188-byte packets flow server to client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "contract/dvb_plugin.h"

namespace dvb::link {

// Every integer sent on its own is 4 bytes, least significant first. A receiver that does not
// get all 4 bytes in time takes 0, which is never a valid handshake value or SessionId.
inline constexpr std::size_t kLinkIntSize = 4;

enum Handshake : std::int32_t {
  LINK_REQUEST = 0x0051524C,   // 4C 52 51 00, client, first on the command link
  LINK_ACCEPTED = 0x00AD0000,  // 00 00 AD 00, server, link granted
  LINK_BUSY = 0x00AD0001,      // 01 00 AD 00, server, another client is linked
};

void PutLinkInt(std::uint8_t* out, std::int32_t value);
std::int32_t GetLinkInt(const std::uint8_t* in);

// SessionId = 0x40000000 | r with r in 0..kSessionRandomMax: never 0, top byte always 0x40.
inline constexpr std::uint32_t kSessionRandomMax = 0xFFFFFE;
constexpr std::int32_t MakeSessionId(std::uint32_t r) {
  return static_cast<std::int32_t>(0x40000000u | (r % (kSessionRandomMax + 1)));
}

// The MSS a data link streams with: the client's wish when it lies in 188..65535, else 1460.
inline constexpr std::int32_t kDefaultMss = 1460;
constexpr std::int32_t EffectiveMss(std::int32_t requested) {
  return requested < 188 || requested > 65535 ? kDefaultMss : requested;
}

enum Opcode : std::uint8_t {
  OP_TUNE = 17,             // DvbTuneRequest, 76 bytes -> no payload
  OP_GET_SIGNAL = 18,       // nothing -> DvbSignalInfo, 8 bytes
  OP_SEND_DISEQC = 19,      // DvbDiseqcCommand, 8 bytes -> no payload
  OP_SET_PID_FILTER = 20,   // DvbPidRequest, 4 bytes -> no payload
  OP_QUERY_0D = 21,         // nothing -> 32-bit value
  OP_QUERY_0F = 22,         // nothing -> 32-bit value
  OP_GET_DEVICE_NAME = 23,  // nothing -> text[128]
};

struct OpcodeInfo {
  std::uint8_t opcode;
  std::uint32_t command;    // the plug-in command it carries
  std::size_t requestSize;  // payload bytes of the CommandFrame
  bool checked;             // a frame of another length is answered DR_BAD_PARAM
  std::size_t replySize;    // payload bytes of the ReplyFrame, always sent in full
  int clientTimeoutMs;      // how long the client waits for the reply
};

inline constexpr std::array<OpcodeInfo, 7> kOpcodes{{
    {OP_TUNE, DC_TUNE, sizeof(DvbTuneRequest), true, 0, 5000},
    {OP_GET_SIGNAL, DC_GET_SIGNAL, 0, false, sizeof(DvbSignalInfo), 2000},
    {OP_SEND_DISEQC, DC_SEND_DISEQC, sizeof(DvbDiseqcCommand), true, 0, 2000},
    {OP_SET_PID_FILTER, DC_SET_PID_FILTER, sizeof(DvbPidRequest), true, 0, 2000},
    {OP_QUERY_0D, DC_QUERY_0D, 0, false, 4, 200},
    {OP_QUERY_0F, DC_QUERY_0F, 0, false, 4, 200},
    {OP_GET_DEVICE_NAME, DC_GET_DEVICE_NAME, 0, false, 128, 200},
}};

// Null when the opcode is not one of 17..23.
const OpcodeInfo* FindOpcode(std::uint8_t opcode);
// Null when the plug-in command does not travel over the link.
const OpcodeInfo* FindCommand(std::uint32_t command);

// CommandFrame: length byte (1 + payload), opcode, payload. At most 254 payload bytes.
inline constexpr std::size_t kMaxCommandPayload = 254;
inline constexpr std::size_t kMaxCommandFrame = 2 + kMaxCommandPayload;
// Writes the frame to out (room for payload.size() + 2 bytes) and returns its size on the wire.
std::size_t EncodeCommandFrame(std::uint8_t* out, std::uint8_t opcode,
                               std::span<const std::uint8_t> payload);

// ReplyFrame: length byte (4 + payload), 32-bit result, payload.
inline constexpr std::size_t kReplyHeader = 5;
inline constexpr std::size_t kMaxReplyPayload = 255 - 4;
inline constexpr std::size_t kMaxReplyFrame = kReplyHeader + kMaxReplyPayload;
// Writes the frame to out (room for payload.size() + 5 bytes) and returns its size on the wire.
std::size_t EncodeReplyFrame(std::uint8_t* out, std::int32_t result,
                             std::span<const std::uint8_t> payload);

// Client side of a reply whose length byte and body have been read: a body shorter than 4
// gives DR_BAD_PARAM; otherwise the result, with at most out.size() payload bytes copied to out
// (a shorter payload leaves the rest of out as it was).
std::int32_t ParseReplyBody(std::span<const std::uint8_t> body, std::span<std::uint8_t> out);

// The server's byte-wise reader of CommandFrames. A length byte of 0 is skipped; any other
// length collects that many body bytes, the first being the opcode.
class FrameReader {
 public:
  // Returns true when this byte completed a frame; Opcode() and Payload() then describe it
  // until the next Feed.
  bool Feed(std::uint8_t byte);
  void Reset() { waitingForLength_ = true; }

  std::uint8_t Opcode() const { return body_[0]; }
  std::span<const std::uint8_t> Payload() const {
    return {body_.data() + 1, static_cast<std::size_t>(length_ - 1)};
  }
  std::span<std::uint8_t> MutablePayload() {
    return {body_.data() + 1, static_cast<std::size_t>(length_ - 1)};
  }

 private:
  bool waitingForLength_ = true;
  std::uint8_t length_ = 0;
  std::uint8_t count_ = 0;
  std::array<std::uint8_t, 255> body_{};
};

}  // namespace dvb::link
