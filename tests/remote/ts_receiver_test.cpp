/*
 * Tests the receive path of the remote plug-in's transport stream. TTsResync cuts blocks of any
 * size into whole packets and hands them to a TPacketCallbackSlot, and TNetDataStreamThread reads
 * a socket into the resync. Each fixture points the slot's host callback at the shared
 * PacketCollector and clears the collector first. What arrived is then compared with packets built
 * by the collector's helpers. The data-stream fixture opens a real loopback connection, writes one
 * end and lets the thread under test read the other.
 */
#include "plugin_remote/ts_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"
#include "tests/remote/packet_collector.h"

namespace dvb::remote {
namespace {

using dvb::testing::Bytes;
using dvb::testing::Cat;
using dvb::testing::Garbage;
using dvb::testing::Packet;
using dvb::testing::PacketCollector;
using dvb::testing::Slice;
using namespace std::chrono_literals;

class TsResync : public ::testing::Test {
 protected:
  void SetUp() override {
    PacketCollector::Instance().Clear();
    slot_.SetHost(&PacketCollector::Callback);
  }
  TPacketCallbackSlot slot_;
  // resync_ is declared after slot_, so it is built from an already constructed slot.
  TTsResync resync_{slot_};
};

// heldAfter is the number of bytes the resync still holds after the last block.
// resetBeforeLastBlock calls RequestReset just before that block is delivered.
struct ResyncCase {
  const char* what;
  std::vector<Bytes> blocks;
  std::vector<Bytes> delivered;
  int heldAfter;
  bool resetBeforeLastBlock = false;
};

TEST_F(TsResync, BlocksAndTheirDeliveries) {
  const Bytes p1 = Packet(1), p2 = Packet(2), p3 = Packet(3), p4 = Packet(4), p5 = Packet(5);
  // A packet whose payload holds a false sync byte 88 bytes in.
  const Bytes p6 = Packet(6, 88);
  // Packets that all hold a false sync byte 15 bytes in, as a slowly changing field does.
  const Bytes q1 = Packet(11, 15), q2 = Packet(12, 15), q3 = Packet(13, 15), q4 = Packet(14, 15),
              q5 = Packet(15, 15), q6 = Packet(16, 15), q7 = Packet(17, 15);
  // In the q case the held part is 15 bytes. The next block's bytes 0, 188 and 376 are therefore
  // the false syncs of q4, q5 and q6, while the missing 173 bytes end on q5's real sync byte, and
  // the completion is kept. In the p6 case the missing 88 bytes end on p6's false sync, yet the
  // real sync bytes at 0, 188 and 376 win and the partial packet is dropped.
  const ResyncCase cases[] = {
      {"a lone packet", {p1}, {p1}, 0},
      {"garbage with a false sync before aligned packets",
       {Cat({Garbage(10), Bytes{kTsSync}, Garbage(89), p1, p2, p3})},
       {p1, p2, p3},
       0},
      {"a partial packet completed by the next block",
       {Cat({p1, p2, Slice(p3, 0, 100)}), Cat({Slice(p3, 100, 88), p4, p5})},
       {p1, p2, p3, p4, p5},
       0},
      {"a partial packet completed by a block of exactly its missing part",
       {Cat({p1, Slice(p2, 0, 100)}), Slice(p2, 100, 88)},
       {p1, p2},
       0},
      {"a block starting on three sync bytes drops the partial packet",
       {Cat({p1, Slice(p2, 0, 100)}), Cat({p6, p3, p4})},
       {p1, p6, p3, p4},
       0},
      {"a repeating 0x47 inside packets does not pass for a block boundary",
       {Cat({q1, q2, q3, Slice(q4, 0, 15)}), Cat({Slice(q4, 15, 173), q5, q6, q7})},
       {q1, q2, q3, q4, q5, q6, q7},
       0},
      {"no sync after the missing part drops the partial packet and rescans",
       {Cat({p1, Slice(p2, 0, 100)}), Cat({Garbage(50), p3, p4})},
       {p1, p3, p4},
       0},
      {"a packet not followed by a sync byte is not confirmed",
       {Cat({p1, p2, Garbage(50)})},
       {p1},
       0},
      {"a tail without a sync byte is dropped", {Cat({p1, Garbage(100)}), p2}, {p2}, 0},
      {"a tail starting on a sync byte is kept", {Cat({p1, p2, Slice(p3, 0, 187)})}, {p1, p2}, 187},
      {"a short block is only a partial packet", {Slice(p1, 0, 1)}, {}, 1},
      {"a reset request drops the partial packet at the next block",
       {Cat({p1, Slice(p2, 0, 100)}), Cat({Slice(p2, 100, 88), p3})},
       {p1, p3},
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PacketCollector::Instance().Clear();
    // Reset clears any partial packet the previous case left, since several cases end with bytes
    // held.
    resync_.Reset();
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      // The last case shows that RequestReset only takes effect when the next block arrives,
      // dropping the partial held from the block before.
      if (c.resetBeforeLastBlock && i + 1 == c.blocks.size()) resync_.RequestReset();
      resync_.DeliverBlock(c.blocks[i].data(), static_cast<std::int32_t>(c.blocks[i].size()));
    }
    EXPECT_EQ(PacketCollector::Instance().Packets(), c.delivered);
    EXPECT_EQ(resync_.HeldPartial(), c.heldAfter);
  }
}

TEST_F(TsResync, PacketsInsideABlockAreHandedOverInPlace) {
  static const std::uint8_t* seen[4];
  static int count;
  count = 0;
  // seen and count are static because only a lambda without captures can serve as a plain function
  // callback. The index modulo 4 keeps extra calls inside the array.
  slot_.SetHost([](const std::uint8_t* packet) { seen[count++ % 4] = packet; });
  const Bytes block = Cat({Packet(1), Packet(2), Packet(3)});
  resync_.DeliverBlock(block.data(), static_cast<std::int32_t>(block.size()));
  ASSERT_EQ(count, 3);
  EXPECT_EQ(seen[0], block.data());
  // Packet 3 starts at offset 376 = 2 × 188, so equal addresses show that packets lying wholly
  // inside a block are passed without copying.
  EXPECT_EQ(seen[2], block.data() + 376);
}

TEST_F(TsResync, RandomGarbageAndCutsNeverYieldABrokenPacket) {
  // Packets mixed with garbage runs, cut into blocks of random sizes, each block in a buffer of
  // exactly its size (so that a read past it shows under the address sanitizer).
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t range) {
    // A fixed-seed linear congruential generator, so every run builds and cuts the same stream.
    // The low 8 bits are dropped before the modulo.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  Bytes stream;
  int packets = 0;
  while (stream.size() < 200000) {
    // About one piece in four is a run of 0 to 399 random bytes. The rest are numbered packets, a
    // third of them with a false sync byte at an offset from 4 to 187.
    if (next(4) == 0) {
      Bytes junk(next(400));
      for (auto& b : junk) b = static_cast<std::uint8_t>(next(256));  // sync bytes included
      stream.insert(stream.end(), junk.begin(), junk.end());
    } else {
      const int falseSync = next(3) == 0 ? 4 + static_cast<int>(next(184)) : -1;
      const Bytes p = Packet(packets++, falseSync);
      stream.insert(stream.end(), p.begin(), p.end());
    }
  }
  std::size_t at = 0;
  while (at < stream.size()) {
    // Block sizes run from 1 to 3000 bytes and are cut short at the end of the stream.
    const std::size_t n = std::min<std::size_t>(1 + next(3000), stream.size() - at);
    const Bytes block = Slice(stream, at, n);
    resync_.DeliverBlock(block.data(), static_cast<std::int32_t>(block.size()));
    at += n;
  }
  const auto got = PacketCollector::Instance().Packets();
  // Garbage can cost neighbouring packets, as the cases above show, so only more than half of the
  // packets must arrive; every packet that does arrive must start with a sync byte.
  EXPECT_GT(got.size(), static_cast<std::size_t>(packets) / 2);
  for (const auto& p : got) ASSERT_EQ(p[0], kTsSync);
}

// Current is what delivery calls, and it is DiscardPacket whenever no callback is active. Switch
// changes only Current and keeps Host, so a tune can silence delivery and later restore it from
// Host. SetHost changes both.
TEST(PacketCallbackSlot, NullMeansDiscardAndTheHostIsRemembered) {
  TPacketCallbackSlot slot;
  EXPECT_EQ(slot.Current(), &DiscardPacket);
  EXPECT_EQ(slot.Host(), nullptr);
  slot.SetHost(&PacketCollector::Callback);
  EXPECT_EQ(slot.Current(), &PacketCollector::Callback);
  slot.Switch(nullptr);  // a tune in progress
  EXPECT_EQ(slot.Current(), &DiscardPacket);
  EXPECT_EQ(slot.Host(), &PacketCollector::Callback);
  slot.Switch(slot.Host());
  EXPECT_EQ(slot.Current(), &PacketCollector::Callback);
  slot.SetHost(nullptr);
  EXPECT_EQ(slot.Current(), &DiscardPacket);
  EXPECT_EQ(slot.Host(), nullptr);
}

// A receiving thread on one end of a loopback connection; the test writes the other end.
class DataStreamThread : public ::testing::Test {
 protected:
  // The connection is set up synchronously: connect, wait up to 2000 ms until the listener is
  // readable, accept, then hand the accepted descriptor to receiving_.
  void SetUp() override {
    PacketCollector::Instance().Clear();
    slot_.SetHost(&PacketCollector::Callback);
    ASSERT_TRUE(listener_.Bind("127.0.0.1", "0"));
    ASSERT_TRUE(listener_.Listen());
    ASSERT_TRUE(sender_.Connect("127.0.0.1", std::to_string(listener_.LocalPort())));
    ASSERT_TRUE(listener_.CanRead(2000));
    const int fd = listener_.Accept();
    ASSERT_GE(fd, 0);
    receiving_.Adopt(fd);
  }
  // An ASSERT in a void helper returns only from the helper, so the test body still continues
  // after a short send.
  void Send(const Bytes& bytes) {
    ASSERT_EQ(sender_.SendBuffer(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }

  TPacketCallbackSlot slot_;
  TTsResync resync_{slot_};
  TcpSocket listener_;
  TcpSocket sender_;
  TcpSocket receiving_;
};

// Five packets make 940 bytes, below the 1024 bytes in the test's name. Two more packets raise the
// total to 1316 = 7 × 188, and all seven must then arrive in order.
TEST_F(DataStreamThread, FewerThan1024WaitingBytesAreNeverRead) {
  TNetDataStreamThread thread(receiving_, resync_);
  Send(Cat({Packet(1), Packet(2), Packet(3), Packet(4), Packet(5)}));  // 940 bytes
  // Fifty passes of the loop with the bytes waiting: none of them may read.
  ASSERT_TRUE(dvb::testing::Eventually([&] { return thread.Polls() >= 50; }, 5s));
  EXPECT_EQ(thread.BlocksRead(), 0u);
  EXPECT_EQ(PacketCollector::Instance().Count(), 0u);
  Send(Cat({Packet(6), Packet(7)}));  // 1316 bytes now
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(7, 5s));
  thread.StopStream();
  const auto got = PacketCollector::Instance().Packets();
  ASSERT_EQ(got.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], Packet(i + 1));
}

TEST_F(DataStreamThread, AStreamCutAnywhereArrivesWholeAndInOrder) {
  TNetDataStreamThread thread(receiving_, resync_);
  // Only the first kPackets are checked, so the last checked packets are still followed by more
  // stream data.
  constexpr int kPackets = 2000;
  Bytes stream;
  for (int i = 0; i < kPackets + 8; ++i) {  // 8 more push the last counted ones out
    // Every third packet carries a false sync byte 100 bytes in.
    const Bytes p = Packet(i, i % 3 == 0 ? 100 : -1);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  std::size_t at = 0;
  // The write sizes follow step * 7 % 3001 + 1, which gives 1, 8, 57, 400, 2801, 1602 and so on.
  // Writes therefore range from one byte to 3001 bytes and cut packets at shifting offsets.
  for (std::size_t step = 1; at < stream.size(); step = step * 7 % 3001 + 1) {
    const std::size_t n = std::min(step, stream.size() - at);
    Send(Slice(stream, at, n));
    at += n;
  }
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(kPackets, 10s));
  thread.StopStream();
  const auto got = PacketCollector::Instance().Packets();
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(got[static_cast<std::size_t>(i)], Packet(i, i % 3 == 0 ? 100 : -1)) << i;
  }
}

// After the peer closes, Polls must grow by more than 20, showing that the thread keeps polling
// rather than exiting, and no further packets may appear.
TEST_F(DataStreamThread, APeerThatGoesAwayLeavesTheThreadPollingUntilStopped) {
  TNetDataStreamThread thread(receiving_, resync_);
  Send(Cat({Packet(1), Packet(2), Packet(3), Packet(4), Packet(5), Packet(6)}));
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(6, 5s));
  sender_.Close();
  const std::uint64_t polls = thread.Polls();
  ASSERT_TRUE(dvb::testing::Eventually([&] { return thread.Polls() > polls + 20; }, 5s));
  thread.StopStream();
  thread.StopStream();  // a second stop is harmless
  EXPECT_EQ(PacketCollector::Instance().Count(), 6u);
}

}  // namespace
}  // namespace dvb::remote
