#include "devices/sim/pacer.h"

#include <gtest/gtest.h>

#include "devices/sim/ts_packet.h"
#include "tests/devices/ts_test_util.h"

namespace dvb::sim {
namespace {

PcrTrack Track(std::vector<PcrPoint> points) {
  return PcrTrack{0x100, std::move(points)};
}

TEST(SimPacer, BitrateSpreadsPacketsEvenly) {
  // 1000 packets of 1504 bits at 1.504 Mbit/s: one second.
  const Pacer pacer = Pacer::FromBitrate(1000, 1'504'000);
  EXPECT_EQ(pacer.LoopDuration(), kPcrHz);
  EXPECT_EQ(pacer.TimeOf(0), 0);
  EXPECT_EQ(pacer.TimeOf(500), kPcrHz / 2);
  EXPECT_EQ(pacer.TimeOf(1000), kPcrHz);
  EXPECT_EQ(pacer.AverageBitrate(), 1'504'000);
}

TEST(SimPacer, InterpolatesBetweenPcrsAndExtrapolatesAtTheAverage) {
  // PCRs at packets 10, 20, 40: 1000 ticks per packet, then 500 ticks per packet.
  const auto pacer = Pacer::FromPcr(Track({{10, 5000}, {20, 15000}, {40, 25000}}), 50);
  ASSERT_TRUE(pacer);
  // Average over the PCRs: 20000 ticks for 30 packets.
  const std::int64_t start = 10 * 20000 / 30;  // before the first PCR, at the average
  EXPECT_EQ(pacer->TimeOf(0), 0);
  EXPECT_EQ(pacer->TimeOf(10), start);
  EXPECT_EQ(pacer->TimeOf(15), start + 5000);
  EXPECT_EQ(pacer->TimeOf(20), start + 10000);
  EXPECT_EQ(pacer->TimeOf(30), start + 15000);
  EXPECT_EQ(pacer->TimeOf(40), start + 20000);
  EXPECT_EQ(pacer->LoopDuration(), start + 20000 + 10 * 20000 / 30);
  for (std::size_t i = 1; i <= 50; ++i) EXPECT_GE(pacer->TimeOf(i), pacer->TimeOf(i - 1));
}

TEST(SimPacer, FollowsThePcrAcrossItsWrap) {
  const auto pacer =
      Pacer::FromPcr(Track({{0, kPcrWrap - 3000}, {10, kPcrWrap - 1000}, {20, 1000}}), 21);
  ASSERT_TRUE(pacer);
  EXPECT_EQ(pacer->TimeOf(10), 2000);
  EXPECT_EQ(pacer->TimeOf(20), 4000);
  EXPECT_EQ(pacer->LoopDuration(), 4200);
}

TEST(SimPacer, StepsThatCannotBeRealTimeRunAtTheAverage) {
  // A jump back (a spliced recording) and a gap of two seconds both take the average pace.
  const auto pacer = Pacer::FromPcr(
      Track({{0, 100000}, {10, 110000}, {20, 500}, {30, 10500}, {40, 10500 + 2 * kPcrHz}}), 50);
  ASSERT_TRUE(pacer);
  EXPECT_EQ(pacer->TimeOf(10), 10000);
  EXPECT_EQ(pacer->TimeOf(20), 20000);
  EXPECT_EQ(pacer->TimeOf(30), 30000);
  EXPECT_EQ(pacer->TimeOf(40), 40000);
  EXPECT_EQ(pacer->LoopDuration(), 50000);
}

TEST(SimPacer, NeedsOneUsableStep) {
  EXPECT_FALSE(Pacer::FromPcr(PcrTrack{}, 100));
  EXPECT_FALSE(Pacer::FromPcr(Track({{5, 1000}}), 100));
  EXPECT_FALSE(Pacer::FromPcr(Track({{5, 1000}, {9, 1000}}), 100));     // no time passes
  EXPECT_FALSE(Pacer::FromPcr(Track({{5, 9000}, {9, 1000}}), 100));     // backwards only
  EXPECT_FALSE(Pacer::FromPcr(Track({{0, 0}, {1, 3 * kPcrHz}}), 100));  // one 3 s gap
  EXPECT_FALSE(Pacer::FromPcr(Track({{0, 0}, {100, 1000}}), 100));      // past the end
}

TEST(SimPacer, ScheduleOfARecordingMatchesItsBitrate) {
  test::RecordingPlan plan;
  plan.packets = 1000;
  plan.bitrate = 2'000'000;
  const std::vector<std::uint8_t> rec = test::MakeRecording(plan);
  const PcrTrack track = ReadPcrTrack(rec.data(), 1000);
  ASSERT_TRUE(track.pid);
  EXPECT_EQ(*track.pid, test::kRecVideoPid);
  EXPECT_EQ(track.points.size(), 100u);
  const auto pacer = Pacer::FromPcr(track, 1000);
  ASSERT_TRUE(pacer);
  // 1000 packets at 2 Mbit/s take 752 ms; rounding in the recording costs a few ticks.
  EXPECT_NEAR(static_cast<double>(pacer->LoopDuration()), 0.752 * kPcrHz, 1000.0);
  EXPECT_NEAR(static_cast<double>(pacer->AverageBitrate()), 2e6, 100.0);
}

}  // namespace
}  // namespace dvb::sim
