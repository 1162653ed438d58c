/*
 * Exercises TRingBufferBasic and its locked variant TRingBufferCS through their public calls only.
 * Write and Read return how many bytes moved, and UsedBytes plus FreeBytes must equal Capacity.
 * SetOverflowMode decides what a write that does not fit does. The table cases seed the buffer
 * with bytes counting up from 100 and write fresh bytes counting up from 0, so one full read shows
 * which old bytes survived. The other tests trace wrapping at the block end, capacity changes,
 * Clear, zero or negative capacities, and a three-thread producer and consumer run on the locked
 * buffer.
 */
#include "server/core/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

namespace dvb {
namespace {

// Builds count consecutive values starting at first. The arithmetic is done in uint8_t, so the
// values wrap past 255; for example, Bytes(3, 100) gives {100, 101, 102}. count must not be
// negative because it becomes a size_t, which is why the table loop clamps negative lengths to
// zero before calling it.
std::vector<std::uint8_t> Bytes(int count, int first) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(first));
  return bytes;
}

std::vector<std::uint8_t> ReadAll(TRingBufferBasic& buffer) {
  // The destination is 16 bytes larger than the capacity, so a single Read asks for more than the
  // buffer can hold. The vector is then shrunk to the returned count, and the buffer is left
  // empty.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(buffer.Capacity()) + 16);
  out.resize(static_cast<std::size_t>(buffer.Read(out.data(), static_cast<int>(out.size()))));
  return out;
}

// Checks the used count and that the free count is exactly its complement to the capacity.
void ExpectCounts(const TRingBufferBasic& buffer, int used) {
  EXPECT_EQ(buffer.UsedBytes(), used);
  EXPECT_EQ(buffer.FreeBytes(), buffer.Capacity() - used);
}

// Each case: fill a 10-byte buffer with `prefill` bytes (values 100...), read `drain` of them,
// then write `length` bytes (values 0...) under `mode`.
struct WriteCase {
  const char* name;
  RbOverflowMode mode;
  int prefill;
  int drain;
  int length;
  int stored;                          // Write's result
  std::vector<std::uint8_t> contents;  // what a full read then returns
};

// Worked examples from the table. In "overwrite drops the oldest", 100..104 are stored and 7 more
// bytes must fit into 10. The 2 oldest bytes go, leaving 102..104 followed by 0..6, and Write
// still reports 7. In "overwrite after a partial read", 106 and 107 remain and 8 bytes are free
// for 9 new ones, so only 106 is dropped.
TEST(RingBufferTest, WritesFollowTheOverflowMode) {
  const std::vector<WriteCase> cases = {
      {"fits", RB_REJECT, 0, 0, 4, 4, {0, 1, 2, 3}},
      {"fills exactly", RB_REJECT, 3, 0, 7, 7, {100, 101, 102, 0, 1, 2, 3, 4, 5, 6}},
      {"reject stores nothing", RB_REJECT, 6, 0, 5, 0, {100, 101, 102, 103, 104, 105}},
      {"reject on a full buffer", RB_REJECT, 10, 0, 1, 0, Bytes(10, 100)},
      {"partial stores what fits",
       RB_PARTIAL,
       5,
       0,
       12,
       5,
       {100, 101, 102, 103, 104, 0, 1, 2, 3, 4}},
      {"partial on a full buffer", RB_PARTIAL, 10, 0, 3, 0, Bytes(10, 100)},
      {"overwrite drops the oldest",
       RB_OVERWRITE,
       5,
       0,
       7,
       7,
       {102, 103, 104, 0, 1, 2, 3, 4, 5, 6}},
      {"overwrite after a partial read",
       RB_OVERWRITE,
       8,
       6,
       9,
       9,
       {107, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"overwrite longer than the capacity keeps the source's first bytes", RB_OVERWRITE, 4, 0, 15,
       10, Bytes(10, 0)},
      {"zero length", RB_OVERWRITE, 2, 0, 0, 0, {100, 101}},
      {"negative length", RB_PARTIAL, 2, 0, -5, 0, {100, 101}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRingBufferBasic buffer(10);
    const auto old = Bytes(c.prefill, 100);
    // Seeding and draining happen before the case's mode is set, under the default RB_REJECT, so
    // every case starts from the same state whatever its mode.
    ASSERT_EQ(buffer.Write(old.data(), c.prefill), c.prefill);
    std::vector<std::uint8_t> sink(10);
    ASSERT_EQ(buffer.Read(sink.data(), c.drain), c.drain);
    buffer.SetOverflowMode(c.mode);
    // Bytes needs a non-negative count, but Write still receives the raw, possibly negative,
    // length.
    const auto fresh = Bytes(std::max(c.length, 0), 0);
    EXPECT_EQ(buffer.Write(fresh.data(), c.length), c.stored);
    ExpectCounts(buffer, static_cast<int>(c.contents.size()));
    EXPECT_EQ(ReadAll(buffer), c.contents);
    ExpectCounts(buffer, 0);
  }
}

// Trace: 7 of the first 10 bytes are read, leaving 7, 8 and 9 at indices 7..9. The bytes 10 and 11
// then go to indices 0 and 1, making 5 used. The next 9 bytes need 4 more free bytes, so 7, 8, 9
// and 10 are dropped.
TEST(RingBufferTest, OverwriteCarriesTheReadPositionAcrossTheEnd) {
  TRingBufferBasic buffer(10);
  buffer.SetOverflowMode(RB_OVERWRITE);
  const auto first = Bytes(12, 0);
  ASSERT_EQ(buffer.Write(first.data(), 10), 10);
  std::uint8_t out[10];
  ASSERT_EQ(buffer.Read(out, 7), 7);                 // oldest byte now at index 7
  ASSERT_EQ(buffer.Write(first.data() + 10, 2), 2);  // 7 8 9 10 11, write position 2
  // Dropping the 4 oldest moves the read position from 7 past the end to index 1.
  const auto fresh = Bytes(9, 20);
  EXPECT_EQ(buffer.Write(fresh.data(), 9), 9);
  ExpectCounts(buffer, 10);
  // Only 11 survives from the old data, followed by all nine new bytes.
  EXPECT_EQ(ReadAll(buffer), (std::vector<std::uint8_t>{11, 20, 21, 22, 23, 24, 25, 26, 27, 28}));
}

TEST(RingBufferTest, ThousandByteBufferWrapsItsWritePosition) {
  TRingBufferBasic buffer(1000);
  const auto block = Bytes(1000, 0);
  EXPECT_EQ(buffer.Write(block.data(), 1000), 1000);
  EXPECT_EQ(buffer.FreeBytes(), 0);
  // The buffer is full and the default mode rejects, so not even one byte is stored.
  EXPECT_EQ(buffer.Write(block.data(), 1), 0);
  std::uint8_t head[10];
  ASSERT_EQ(buffer.Read(head, 10), 10);
  EXPECT_EQ(head[9], 9);
  const auto more = Bytes(10, 200);
  EXPECT_EQ(buffer.Write(more.data(), 10), 10);  // lands at indices 0..9
  const auto all = ReadAll(buffer);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), 10);
  // Index 989 holds the last byte of the first block, the value 999 cut to one byte.
  EXPECT_EQ(all[989], static_cast<std::uint8_t>(999 & 0xFF));
  EXPECT_EQ(std::vector<std::uint8_t>(all.end() - 10, all.end()), more);
}

TEST(RingBufferTest, WriteEndingAtTheBlockEndRestartsAtZero) {
  TRingBufferBasic buffer(8);
  const auto a = Bytes(8, 0);
  ASSERT_EQ(buffer.Write(a.data(), 8), 8);  // ends exactly at the end
  std::uint8_t out[8];
  ASSERT_EQ(buffer.Read(out, 3), 3);
  // The next write must start at index 0: three bytes fit without wrapping mid-copy.
  const auto b = Bytes(3, 50);
  ASSERT_EQ(buffer.Write(b.data(), 3), 3);
  // The five unread bytes come first, then the new ones that were placed at indices 0..2.
  EXPECT_EQ(ReadAll(buffer), (std::vector<std::uint8_t>{3, 4, 5, 6, 7, 50, 51, 52}));
}

TEST(RingBufferTest, ReadsTakeAtMostWhatIsStored) {
  TRingBufferBasic buffer(16);
  std::uint8_t out[32] = {};
  // An empty buffer yields nothing.
  EXPECT_EQ(buffer.Read(out, 5), 0);
  const auto a = Bytes(6, 1);
  buffer.Write(a.data(), 6);
  // Zero and negative counts return 0 without consuming anything, as the following 32-byte read
  // still gets all 6 bytes.
  EXPECT_EQ(buffer.Read(out, 0), 0);
  EXPECT_EQ(buffer.Read(out, -3), 0);
  EXPECT_EQ(buffer.Read(out, 32), 6);
  EXPECT_EQ(out[5], 6);
  EXPECT_EQ(out[6], 0);  // nothing written past the count
  ExpectCounts(buffer, 0);
}

TEST(RingBufferTest, ManyWrapsKeepByteOrder) {
  // Odd chunk sizes against a prime capacity visit every split of the two-part copies.
  TRingBufferBasic buffer(31);
  std::uint8_t nextIn = 0;
  std::uint8_t nextOut = 0;
  for (int round = 0; round < 200; ++round) {
    // Chunk lengths cycle through 1..13. Each chunk is read back straight away, so at most 13 of
    // the 31 bytes are ever used and RB_REJECT never refuses a write.
    const int length = 1 + round % 13;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(length));
    // nextIn and nextOut are both uint8_t, so they wrap past 255 in step with each other.
    for (auto& b : chunk) b = nextIn++;
    ASSERT_EQ(buffer.Write(chunk.data(), length), length);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    ASSERT_EQ(buffer.Read(out.data(), length), length);
    for (const auto b : out) ASSERT_EQ(b, nextOut++);
  }
}

TEST(RingBufferTest, SetCapacityKeepsContentOnlyWhenUnchanged) {
  TRingBufferBasic buffer(20);
  const auto a = Bytes(7, 1);
  buffer.Write(a.data(), 7);
  // Setting the same capacity keeps the stored bytes. The later changes to 40 and 5 empty the
  // buffer.
  buffer.SetCapacity(20);
  EXPECT_EQ(ReadAll(buffer), a);

  buffer.Write(a.data(), 7);
  buffer.SetCapacity(40);
  EXPECT_EQ(buffer.Capacity(), 40);
  ExpectCounts(buffer, 0);
  const auto big = Bytes(40, 0);
  EXPECT_EQ(buffer.Write(big.data(), 40), 40);

  buffer.SetCapacity(5);
  ExpectCounts(buffer, 0);
  // Six bytes exceed the new capacity of five, and the default reject mode stores none of them.
  EXPECT_EQ(buffer.Write(big.data(), 6), 0);
  EXPECT_EQ(buffer.Write(big.data(), 5), 5);
}

TEST(RingBufferTest, ClearKeepsCapacityAndMode) {
  TRingBufferBasic buffer(10);
  EXPECT_EQ(buffer.OverflowMode(), RB_REJECT);
  buffer.SetOverflowMode(RB_PARTIAL);
  const auto a = Bytes(9, 0);
  buffer.Write(a.data(), 9);
  buffer.Clear();
  ExpectCounts(buffer, 0);
  EXPECT_EQ(buffer.Capacity(), 10);
  EXPECT_EQ(buffer.OverflowMode(), RB_PARTIAL);
  EXPECT_EQ(buffer.Write(a.data(), 9), 9);
  // 9 of the 10 bytes are in use, so partial mode stores just 1.
  EXPECT_EQ(buffer.Write(a.data(), 9), 1);  // still partial
}

TEST(RingBufferTest, EmptyAndNegativeCapacitiesStoreNothing) {
  for (const int capacity : {0, -8}) {
    SCOPED_TRACE(capacity);
    TRingBufferBasic buffer(capacity);
    // A negative capacity is reported as 0.
    EXPECT_EQ(buffer.Capacity(), 0);
    std::uint8_t byte = 1;
    for (const auto mode : {RB_REJECT, RB_PARTIAL, RB_OVERWRITE}) {
      buffer.SetOverflowMode(mode);
      EXPECT_EQ(buffer.Write(&byte, 1), 0);
    }
    EXPECT_EQ(buffer.Read(&byte, 1), 0);
    ExpectCounts(buffer, 0);
  }
}

TEST(RingBufferCsTest, LockedBufferBehavesLikeTheBasicOne) {
  TRingBufferCS buffer(8);
  buffer.SetOverflowMode(RB_OVERWRITE);
  const auto a = Bytes(12, 0);
  // Twelve bytes into a capacity of eight under overwrite store eight. The read below finds 0..7,
  // which is the source's first bytes.
  EXPECT_EQ(buffer.Write(a.data(), 12), 8);
  EXPECT_EQ(buffer.UsedBytes(), 8);
  EXPECT_EQ(buffer.FreeBytes(), 0);
  std::uint8_t out[8];
  EXPECT_EQ(buffer.Read(out, 8), 8);
  EXPECT_EQ(out[7], 7);
  buffer.Write(a.data(), 3);
  // The capacity is unchanged, so the three bytes written just before stay stored.
  buffer.SetCapacity(8);
  EXPECT_EQ(buffer.UsedBytes(), 3);
  buffer.Clear();
  EXPECT_EQ(buffer.UsedBytes(), 0);
  EXPECT_EQ(buffer.OverflowMode(), RB_OVERWRITE);
  buffer.SetCapacity(4);
  EXPECT_EQ(buffer.Capacity(), 4);
}

// The send queue's use: one thread writes whole 188-byte packets under RB_REJECT (trying again
// when one is refused), another reads in chunks that ignore packet boundaries, a third polls the
// fill level. The reader must get every packet, whole and in order.
TEST(RingBufferCsTest, ProducerAndConsumerSeeWholePacketsInOrder) {
  constexpr int kPacket = 188;
  constexpr std::uint32_t kPackets = 20000;
  TRingBufferCS queue(kPacket * 16);
  std::atomic<bool> producerDone{false};

  std::thread producer([&] {
    std::uint8_t packet[kPacket];
    for (std::uint32_t n = 0; n < kPackets; ++n) {
      // Every packet starts with its number n, copied in host byte order over bytes 0..3. Bytes 4
      // and up hold n + i, cut to one byte.
      for (int i = 0; i < kPacket; ++i) packet[i] = static_cast<std::uint8_t>(n + i);
      std::memcpy(packet, &n, sizeof n);
      for (;;) {
        const int stored = queue.Write(packet, kPacket);
        if (stored == kPacket) break;
        // Under RB_REJECT a write is all or nothing, so any count other than 0 or a whole packet
        // fails the test.
        ASSERT_EQ(stored, 0);
        std::this_thread::yield();
      }
    }
    producerDone = true;
  });
  // Polls the fill level while the other two threads run, and requires it to stay between 0 and
  // the capacity.
  std::thread watcher([&] {
    while (!producerDone) {
      const int used = queue.UsedBytes();
      ASSERT_GE(used, 0);
      ASSERT_LE(used, queue.Capacity());
      std::this_thread::yield();
    }
  });

  std::vector<std::uint8_t> stream;
  stream.reserve(std::size_t{kPacket} * kPackets);
  std::uint8_t chunk[1460];
  for (;;) {
    // The flag is read before the Read call. If it was already set, every packet had been written,
    // so an empty read means nothing is left. Reading the flag after the Read call could stop the
    // loop while a last write was still unread.
    const bool done = producerDone;
    // Wanted sizes run through 1..1460 as the stream grows, so reads never line up with the
    // 188-byte packets.
    const int want = 1 + static_cast<int>(stream.size() % sizeof chunk);
    const int got = queue.Read(chunk, want);
    ASSERT_GE(got, 0);
    ASSERT_LE(got, want);
    stream.insert(stream.end(), chunk, chunk + got);
    if (done && got == 0) break;
    if (got == 0) std::this_thread::yield();
  }
  producer.join();
  watcher.join();

  ASSERT_EQ(stream.size(), std::size_t{kPacket} * kPackets);
  for (std::uint32_t n = 0; n < kPackets; ++n) {
    const std::uint8_t* packet = &stream[std::size_t{n} * kPacket];
    std::uint32_t number;
    std::memcpy(&number, packet, sizeof number);
    ASSERT_EQ(number, n);
    // The fill check starts at byte 4 because bytes 0..3 hold the packet number.
    for (int i = 4; i < kPacket; ++i) ASSERT_EQ(packet[i], static_cast<std::uint8_t>(n + i));
  }
}

}  // namespace
}  // namespace dvb
