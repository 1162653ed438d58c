/*
 * Checks the link protocol helpers against fixed expectations: 32-bit link integers, the
 * session-id and MSS rules, the opcode table, and the framing of commands and replies. A command
 * frame is a length byte counting the opcode and payload, then the opcode and payload. A reply
 * frame is a length byte counting a four-byte result plus payload. ParseReplyBody is the client's
 * reading of a reply body, and FrameReader is the byte-at-a-time parser that turns a command
 * stream back into frames.
 */
#include "contract/link_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace dvb::link {
namespace {

// Each case is checked both ways: PutLinkInt must produce the listed bytes and GetLinkInt must
// read them back. -2 coming out as FE FF FF FF shows two's complement with the least significant
// byte first.
TEST(LinkInt, HandshakeValuesOnTheWire) {
  struct Case {
    std::int32_t value;
    std::uint8_t bytes[4];
  } cases[] = {
      {LINK_REQUEST, {0x4C, 0x52, 0x51, 0x00}},
      {LINK_ACCEPTED, {0x00, 0x00, 0xAD, 0x00}},
      {LINK_BUSY, {0x01, 0x00, 0xAD, 0x00}},
      {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::uint8_t out[4];
    PutLinkInt(out, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4),
              std::vector<std::uint8_t>(c.bytes, c.bytes + 4));
    EXPECT_EQ(GetLinkInt(c.bytes), c.value);
  }
}

// The id keeps the low 24 bits of r under a fixed top byte of 0x40, so it is nonzero even for r =
// 0. For r = 0xFFFFFFFF the top byte is replaced by the same rule.
TEST(SessionIdRule, TopByteIs0x40AndNeverZero) {
  for (std::uint32_t r : {0u, 1u, 0xFFFFFEu, 0xFFFFFFu, 0xFFFFFFFFu}) {
    const std::int32_t id = MakeSessionId(r);
    EXPECT_EQ(static_cast<std::uint32_t>(id) >> 24, 0x40u) << r;
    EXPECT_NE(id, 0);
  }
  EXPECT_EQ(MakeSessionId(0xFFFFFE), 0x40FFFFFE);
}

// Only 188 through 65535 pass through unchanged. 187 and 65536 sit just outside that range and,
// like 0 and negative values, fall back to 1460.
TEST(MssRule, OutOfRangeValuesBecome1460) {
  struct {
    std::int32_t in, out;
  } cases[] = {{0, 1460},  {187, 1460},    {65536, 1460}, {-5, 1460},
               {188, 188}, {65535, 65535}, {1460, 1460},  {9000, 9000}};
  for (const auto& c : cases) EXPECT_EQ(EffectiveMss(c.in), c.out) << c.in;
}

// The columns are the request payload size, whether that size is enforced, the reply payload size
// and the client timeout in milliseconds. FindCommand must map each row's command back to the same
// row.
TEST(OpcodeTable, SizesAndTimeouts) {
  struct {
    std::uint8_t op;
    std::size_t request;
    bool checked;
    std::size_t reply;
    int timeout;
  } cases[] = {
      {17, 76, true, 0, 5000},  {18, 0, false, 8, 2000}, {19, 8, true, 0, 2000},
      {20, 4, true, 0, 2000},   {21, 0, false, 4, 200},  {22, 0, false, 4, 200},
      {23, 0, false, 128, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.op});
    const OpcodeInfo* info = FindOpcode(c.op);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->requestSize, c.request);
    EXPECT_EQ(info->checked, c.checked);
    EXPECT_EQ(info->replySize, c.reply);
    EXPECT_EQ(info->clientTimeoutMs, c.timeout);
    EXPECT_EQ(FindCommand(info->command), info);
  }
  // Opcodes 17 to 23 make up the whole table: the neighbours 16 and 24 are unknown, and
  // DC_OPEN_DEVICE has no opcode.
  EXPECT_EQ(FindOpcode(16), nullptr);
  EXPECT_EQ(FindOpcode(24), nullptr);
  EXPECT_EQ(FindCommand(DC_OPEN_DEVICE), nullptr);
}

TEST(Frames, CommandFrameLayout) {
  std::uint8_t out[kMaxCommandFrame];
  const std::uint8_t pid[4] = {2, 0, 0x00, 0x01};
  // The length byte counts the opcode plus the payload, 1 + 4 = 5. The frame is therefore 6 bytes:
  // the length, opcode 20, then the payload unchanged.
  ASSERT_EQ(EncodeCommandFrame(out, OP_SET_PID_FILTER, pid), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 6),
            (std::vector<std::uint8_t>{5, 20, 2, 0, 0, 1}));
  // An empty payload gives length 1 and a two-byte frame.
  ASSERT_EQ(EncodeCommandFrame(out, OP_GET_SIGNAL, {}), 2u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 18);
}

TEST(Frames, ReplyFrameLayoutAndClientParse) {
  std::uint8_t out[kMaxReplyFrame];
  const std::uint8_t sig[8] = {80, 0, 70, 0, 1, 2, 3, 4};
  // The reply length counts a 4-byte result plus the payload, 4 + 8 = 12. With the length byte
  // itself the frame is 13 bytes.
  ASSERT_EQ(EncodeReplyFrame(out, 0, sig), 13u);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(GetLinkInt(out + 1), 0);

  DvbSignalInfo info{};
  auto* dst = reinterpret_cast<std::uint8_t*>(&info);
  // The body passed in starts after the length byte. The payload after the result is copied into
  // the record from its first byte.
  EXPECT_EQ(ParseReplyBody({out + 1, 12}, {dst, sizeof info}), 0);
  EXPECT_EQ(info.Level, 80);
  EXPECT_EQ(info.Quality, 70);
}

TEST(Frames, ClientParseRules) {
  // The record is filled with 9s so that any byte the parser writes shows up.
  std::uint8_t record[4] = {9, 9, 9, 9};
  // A body shorter than a result is a bad reply; nothing is copied.
  const std::uint8_t shortBody[2] = {0, 0};
  EXPECT_EQ(ParseReplyBody(shortBody, record), DR_BAD_PARAM);
  EXPECT_EQ(record[0], 9);
  // Result only: the record keeps what it had.
  const std::uint8_t resultOnly[4] = {1, 0, 0, 0};
  EXPECT_EQ(ParseReplyBody(resultOnly, record), DR_FAILED);
  EXPECT_EQ(record[0], 9);
  // Shorter payload copies what there is; a longer one is cut.
  const std::uint8_t two[6] = {0, 0, 0, 0, 1, 2};
  // A 2-byte payload overwrites only the first two record bytes. A 6-byte payload is cut to the
  // record's 4 bytes.
  EXPECT_EQ(ParseReplyBody(two, record), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(record, record + 4), (std::vector<std::uint8_t>{1, 2, 9, 9}));
  const std::uint8_t longer[10] = {0, 0, 0, 0, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ParseReplyBody(longer, record), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(record, record + 4), (std::vector<std::uint8_t>{5, 6, 7, 8}));
}

// Feeds bytes and returns the (opcode, payload) of every completed frame.
std::vector<std::vector<std::uint8_t>> FeedAll(FrameReader& reader,
                                               const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint8_t b : bytes) {
    // Each completed frame is stored as its opcode followed by its payload, so a frame's size
    // equals the length byte it came with.
    if (reader.Feed(b)) {
      std::vector<std::uint8_t> f{reader.Opcode()};
      f.insert(f.end(), reader.Payload().begin(), reader.Payload().end());
      frames.push_back(f);
    }
  }
  return frames;
}

// Zero lengths yield no frame. The reader does not check sizes against the opcode table, so a
// payload size the table would reject still comes out as one frame, and the following frame starts
// where it should.
TEST(FrameReaderTest, SkipsZeroLengthsAndKeepsAlignmentAfterAWrongLength) {
  FrameReader reader;
  std::vector<std::uint8_t> bytes = {0, 0, 1, 18};  // two empty lengths, then GET_SIGNAL
  // A 75-byte OP_TUNE (wrong length) is consumed whole by its own length byte.
  bytes.push_back(76);
  bytes.push_back(17);
  bytes.insert(bytes.end(), 75, 0xAA);
  bytes.insert(bytes.end(), {3, 18, 0xEE, 0xFF});  // GET_SIGNAL with extra payload
  const auto frames = FeedAll(reader, bytes);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::vector<std::uint8_t>{18});
  EXPECT_EQ(frames[1].size(), 76u);
  EXPECT_EQ(frames[1][0], 17);
  EXPECT_EQ(frames[2], (std::vector<std::uint8_t>{18, 0xEE, 0xFF}));
}

// 255 is the largest value a length byte holds and means the opcode plus 254 payload bytes.
TEST(FrameReaderTest, LongestFrame) {
  FrameReader reader;
  std::vector<std::uint8_t> bytes = {255, 99};
  bytes.insert(bytes.end(), 254, 7);
  const auto frames = FeedAll(reader, bytes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 255u);
}

}  // namespace
}  // namespace dvb::link
