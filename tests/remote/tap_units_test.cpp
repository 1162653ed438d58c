// dvbtap's command line, packet queue and stream checker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/tap_options.h"
#include "tools/tap_stream.h"

namespace dvb::tap {
namespace {

using namespace std::chrono_literals;

ParseResult Parse(std::vector<std::string> args) {
  return ParseTapOptions(args);
}

// Each case must fail, and its error must contain the given text, usually the option's name.
// Limits shown: --type refuses 5 and "dvbs2"; --freq must be digits fitting in 32 bits; --lnb
// refuses 7; --tune-hex refuses 150 digits and a non-hex digit; --diseqc refuses two bytes, eight
// bytes and "C"; --pid refuses 8193; --seconds and --bytes refuse 0.
TEST(TapOptions, WrongCommandLinesNameTheOption) {
  const struct {
    std::vector<std::string> args;
    const char* errorContains;
  } cases[] = {
      {{}, "--plugin"},
      {{"--plugin"}, "--plugin needs a value"},
      {{"--plugin", "p", "--bogus"}, "unknown option --bogus"},
      {{"--plugin", "p", "stray"}, "unexpected argument 'stray'"},
      {{"--plugin", "p", "--type", "dvbs2"}, "--type"},
      {{"--plugin", "p", "--type", "5"}, "--type"},
      {{"--plugin", "p", "--freq", "12a"}, "--freq"},
      {{"--plugin", "p", "--freq", "-1"}, "--freq"},
      {{"--plugin", "p", "--freq", "4294967296"}, "--freq"},
      {{"--plugin", "p", "--pol", "x"}, "--pol"},
      {{"--plugin", "p", "--sr", ""}, "--sr"},
      {{"--plugin", "p", "--lnb", "7"}, "--lnb"},
      {{"--plugin", "p", "--tune-hex", std::string(150, '0')}, "--tune-hex"},
      {{"--plugin", "p", "--tune-hex", std::string(151, '0') + "g"}, "--tune-hex"},
      {{"--plugin", "p", "--diseqc", "E010"}, "--diseqc"},
      {{"--plugin", "p", "--diseqc", "E01038F0000000AA"}, "--diseqc"},
      {{"--plugin", "p", "--diseqc", "C"}, "--diseqc"},
      {{"--plugin", "p", "--pid", "8193"}, "--pid"},
      {{"--plugin", "p", "--seconds", "0"}, "--seconds"},
      {{"--plugin", "p", "--seconds", "1s"}, "--seconds"},
      {{"--plugin", "p", "--seconds", "nan"}, "--seconds"},
      {{"--plugin", "p", "--bytes", "0"}, "--bytes"},
      {{"--plugin", "p", "--out", ""}, "--out"},
      {{"--plugin", "p", "--list=yes"}, "--list takes no value"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ParseResult r = Parse(c.args);
    EXPECT_FALSE(r.ok);
    // find returns npos when the text is absent. Streaming r.error prints the whole message when
    // the check fails.
    EXPECT_NE(r.error.find(c.errorContains), std::string::npos) << r.error;
  }
}

// The "--opt value" and "--opt=value" forms are mixed freely on one command line.
TEST(TapOptions, AFullCommandLine) {
  const ParseResult r =
      Parse({"--plugin",  "./Dev_X.int", "--device=3", "--type", "DVBC",  "--freq",   "12188000",
             "--pol",     "H",           "--sr=27500", "--lnb",  "6",     "--diseqc", "e01038f0",
             "--signal",  "--pid",       "256",        "--pid",  "8192",  "--pid",    "256",
             "--seconds", "2.5",         "--bytes",    "1880",   "--out", "rec.ts"});
  ASSERT_TRUE(r.ok) << r.error;
  const TapOptions& o = r.options;
  EXPECT_EQ(o.plugin, "./Dev_X.int");
  // --device is kept as text, not parsed into a number.
  EXPECT_EQ(o.device, "3");
  EXPECT_EQ(o.type, DT_DVBC);
  EXPECT_TRUE(o.signal);
  EXPECT_FALSE(o.list);
  // The repeated 256 is stored once, and the PIDs keep the order in which they first appeared.
  EXPECT_EQ(o.pids, (std::vector<std::uint16_t>{256, 8192}));
  EXPECT_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.bytes, 1880u);
  EXPECT_EQ(o.out, "rec.ts");
  ASSERT_TRUE(o.diseqc);
  // "e01038f0" is read as four bytes regardless of case. Message bytes past the given length stay
  // 0.
  EXPECT_EQ(o.diseqc->Length, 4);
  EXPECT_EQ(o.diseqc->Message[0], 0xE0);
  EXPECT_EQ(o.diseqc->Message[3], 0xF0);
  EXPECT_EQ(o.diseqc->Message[4], 0);
  // The tune options given here make WantsTune true. With only --plugin, as in the next test, it
  // is false.
  ASSERT_TRUE(o.WantsTune());
  const DvbTuneRequest t = o.TuneRequest();
  EXPECT_EQ(t.Frequency, 12188000u);
  EXPECT_EQ(t.Polarity, kPolarityHorizontal);
  EXPECT_EQ(t.SymbolRate, 27500u);
  EXPECT_EQ(t.LnbSelect, 6u);
}

TEST(TapOptions, DefaultsToneBurstsAndVerticalPolarity) {
  ParseResult r = Parse({"--plugin", "p"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.options.out, "-");
  EXPECT_FALSE(r.options.WantsTune());
  EXPECT_TRUE(r.options.pids.empty());
  r = Parse({"--plugin", "p", "--diseqc", "b", "--pol", "v", "--type", "4"});
  ASSERT_TRUE(r.ok) << r.error;
  // The letter b gives a length of 2. Lowercase v selects vertical polarity, and type 4 maps to
  // DT_ATSC.
  EXPECT_EQ(r.options.diseqc->Length, 2);
  EXPECT_EQ(r.options.TuneRequest().Polarity, kPolarityVertical);
  EXPECT_EQ(r.options.type, DT_ATSC);
  r = Parse({"--help"});
  EXPECT_TRUE(r.ok);  // --help needs no plug-in
  EXPECT_TRUE(r.options.help);
}

TEST(TapOptions, NamedFieldsOverwriteTheRawRequest) {
  std::string hex;
  // Builds 152 hex digits for the bytes 0x01 to 0x4C, which fill the first 76 bytes of the tune
  // request.
  for (int i = 0; i < 76; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", i + 1);
    hex += two;
  }
  ParseResult r = Parse({"--plugin", "p", "--tune-hex", hex});
  ASSERT_TRUE(r.ok) << r.error;
  DvbTuneRequest t = r.options.TuneRequest();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&t);
  // With no named options, the request is the raw bytes in order: byte i holds i + 1.
  for (int i = 0; i < 76; ++i) ASSERT_EQ(bytes[i], i + 1) << i;
  // Named options replace only their own fields. --lnb 0 shows that a zero value still overwrites
  // the raw byte.
  r = Parse({"--plugin", "p", "--tune-hex", hex, "--freq", "10", "--lnb", "0"});
  ASSERT_TRUE(r.ok);
  t = r.options.TuneRequest();
  EXPECT_EQ(t.Frequency, 10u);
  EXPECT_EQ(t.LnbSelect, 0u);
  // SymbolRate keeps the raw bytes at offsets 12 to 15. Their values are 13 to 16, so the expected
  // word shows they are read low byte first.
  EXPECT_EQ(t.SymbolRate, 0x100F0E0Du);  // untouched bytes 13..16
  // The value 76 is the last raw byte, which lands in Opaque3 at index 43.
  EXPECT_EQ(t.Opaque3[43], 76);
}

// Besides every option, the help must mention re-synchronisation and the exit status.
TEST(TapOptions, HelpDocumentsEveryOption) {
  const std::string help = TapHelp();
  for (const char* option : {"--plugin", "--list", "--device", "--type", "--freq", "--pol", "--sr",
                             "--lnb", "--tune-hex", "--diseqc", "--signal", "--pid", "--seconds",
                             "--bytes", "--out", "--help", "re-synchronisation", "Exit status"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

// Byte 3 holds the adaptation control in bits 4 and 5 (1 for payload, 2 for an adaptation field)
// and the counter in its low 4 bits. With discontinuity set, byte 4 gives a one-byte adaptation
// field whose byte 5 sets the discontinuity flag 0x80.
std::vector<std::uint8_t> TsPacket(std::uint16_t pid, int counter, bool payload = true,
                                   bool discontinuity = false) {
  std::vector<std::uint8_t> p(kTsPacketSize, 0xFF);
  p[0] = kTsSync;
  p[1] = static_cast<std::uint8_t>(pid >> 8);
  p[2] = static_cast<std::uint8_t>(pid);
  const int control = (payload ? 1 : 0) | (discontinuity ? 2 : 0);
  p[3] = static_cast<std::uint8_t>((control << 4) | (counter & 0xF));
  if (discontinuity) {
    p[4] = 1;
    p[5] = 0x80;
  }
  return p;
}

// According to these cases, a continuity break on a payload packet counts as one resync unless the
// packet flags a discontinuity. Counters wrap from 15 to 0, one repeat passes, packets without
// payload and the null PID 0x1FFF are not checked, and a missing sync byte also counts.
TEST(TapStreamCheck, CountsSyncAndContinuityBreaks) {
  const struct {
    const char* what;
    std::vector<std::vector<std::uint8_t>> packets;
    std::uint64_t resyncs;
  } cases[] = {
      {"a clean run that wraps", {TsPacket(1, 14), TsPacket(1, 15), TsPacket(1, 0)}, 0},
      {"one repeat is allowed", {TsPacket(1, 3), TsPacket(1, 3), TsPacket(1, 4)}, 0},
      {"a missing packet", {TsPacket(1, 3), TsPacket(1, 5)}, 1},
      {"PIDs count apart", {TsPacket(1, 3), TsPacket(2, 9), TsPacket(1, 4), TsPacket(2, 10)}, 0},
      {"no payload does not count", {TsPacket(1, 3), TsPacket(1, 9, false), TsPacket(1, 4)}, 0},
      {"a flagged discontinuity", {TsPacket(1, 3), TsPacket(1, 9, true, true)}, 0},
      {"null packets are not checked", {TsPacket(0x1FFF, 3), TsPacket(0x1FFF, 7)}, 0},
      {"a packet without its sync byte", {std::vector<std::uint8_t>(188, 0)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh checker per case, so counters from one case cannot carry into the next.
    TStreamCheck check;
    for (const auto& p : c.packets) check.Check(p.data());
    EXPECT_EQ(check.Resyncs(), c.resyncs);
  }
}

// Capacity 3: the 4th and 5th Push return false at once and are counted as dropped rather than
// queued.
TEST(TapPacketQueue, AFullQueueDropsAndCountsInsteadOfWaiting) {
  TPacketQueue queue(3);
  std::vector<std::uint8_t> packet(kTsPacketSize, 0);
  for (int i = 0; i < 5; ++i) {
    // Byte 1 tags each packet with its index so the pops below can check the order.
    packet[1] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(queue.Push(packet.data()), i < 3) << i;
  }
  EXPECT_EQ(queue.Dropped(), 2u);
  EXPECT_EQ(queue.Pushed(), 3u);
  std::vector<std::uint8_t> out(2 * kTsPacketSize);
  // With a 0 ms wait, Pop returns whatever is queued, up to the limit: here packets 0 and 1.
  ASSERT_EQ(queue.Pop(out.data(), 2, 0ms), 2u);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[kTsPacketSize + 1], 1);
  // Room again; the ring wraps.
  packet[1] = 9;
  // Packet 2 is still queued, so the new packet 9 goes behind it, and the next pop returns 2 and
  // then 9.
  EXPECT_TRUE(queue.Push(packet.data()));
  ASSERT_EQ(queue.Pop(out.data(), 2, 0ms), 2u);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[kTsPacketSize + 1], 9);
  // An empty queue with a 0 ms wait returns 0 at once.
  EXPECT_EQ(queue.Pop(out.data(), 2, 0ms), 0u);
}

TEST(TapPacketQueue, CloseWakesTheWriterAndRefusesMore) {
  TPacketQueue queue(8);
  std::vector<std::uint8_t> packet(kTsPacketSize, 0x47);
  std::size_t popped = 99;
  // Pop may already be waiting when Close runs or may start after it; in either case it must
  // return 0 well before its 10 s limit.
  std::thread writer([&] {
    std::vector<std::uint8_t> out(kTsPacketSize);
    popped = queue.Pop(out.data(), 1, 10s);
  });
  queue.Close();
  writer.join();  // woken long before the ten seconds
  EXPECT_EQ(popped, 0u);
  EXPECT_FALSE(queue.Push(packet.data()));
}

// Capacity 64 is far below 5000 packets, so the producer keeps hitting a full queue and yields
// while the consumer drains batches of up to 16.
TEST(TapPacketQueue, PacketsCrossThreadsInOrder) {
  TPacketQueue queue(64);
  constexpr int kPackets = 5000;
  std::thread producer([&] {
    std::vector<std::uint8_t> packet(kTsPacketSize, 0);
    for (int i = 0; i < kPackets; ++i) {
      // Bytes 4 to 7 carry the packet's index for the order check below.
      std::memcpy(packet.data() + 4, &i, sizeof i);
      while (!queue.Push(packet.data())) std::this_thread::yield();
    }
  });
  std::vector<std::uint8_t> out(16 * kTsPacketSize);
  int expected = 0;
  while (expected < kPackets) {
    const std::size_t n = queue.Pop(out.data(), 16, 1s);
    // A pop that returns nothing within 1 s means the flow stalled; the assertion fails the test
    // instead of looping forever.
    ASSERT_GT(n, 0u);
    for (std::size_t i = 0; i < n; ++i, ++expected) {
      int value = -1;
      std::memcpy(&value, out.data() + i * kTsPacketSize + 4, sizeof value);
      ASSERT_EQ(value, expected);
    }
  }
  producer.join();
}

}  // namespace
}  // namespace dvb::tap
