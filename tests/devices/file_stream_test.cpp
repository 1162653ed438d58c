/*
 * Tests FileStream replaying a synthetic recording in a loop: the first pass is byte-identical,
 * continuity counters and PCR/PTS clocks run on across the loop point, later passes keep the
 * schedule, and a recording without PCR is paced at the plan's bitrate. Play builds the recording
 * from a RecordingPlan, takes a Pacer from its PCR track or else from the bitrate, and records
 * each packet with the due time read just before it.
 */
#include "devices/sim/file_stream.h"

#include <gtest/gtest.h>

#include "devices/sim/pcr_reader.h"
#include "devices/sim/ts_packet.h"
#include "tests/devices/ts_test_util.h"

namespace dvb::sim {
namespace {

using test::Packet;

class SimFileStream : public ::testing::Test {
 protected:
  // Plays a recording for the given number of passes and keeps every packet.
  std::vector<Packet> Play(const test::RecordingPlan& plan, int passes) {
    rec_ = test::MakeRecording(plan);
    // Counts whole 188-byte TS packets.
    const std::size_t count = rec_.size() / 188;
    std::optional<Pacer> pacer = Pacer::FromPcr(ReadPcrTrack(rec_.data(), count), count);
    if (!pacer) pacer = Pacer::FromBitrate(count, plan.bitrate);
    stream_ = std::make_unique<FileStream>(rec_, *pacer, false);
    std::vector<Packet> out(count * static_cast<std::size_t>(passes));
    for (Packet& p : out) {
      // The due time is read before Next, so due_[i] belongs to packet i.
      due_.push_back(stream_->NextDueNs());
      stream_->Next(p.data());
    }
    return out;
  }

  std::vector<std::uint8_t> rec_;
  std::unique_ptr<FileStream> stream_;
  std::vector<std::int64_t> due_;
};

TEST_F(SimFileStream, FirstPassIsTheRecordingUnchanged) {
  const std::vector<Packet> out = Play({}, 1);
  ASSERT_EQ(out.size() * 188, rec_.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(std::equal(out[i].begin(), out[i].end(), rec_.begin() + static_cast<long>(i * 188)))
        << "packet " << i;
  }
  EXPECT_EQ(stream_->PassesDone(), 1u);
}

TEST_F(SimFileStream, CountersRunOnAcrossTheLoopPoint) {
  // Several lengths, so that each PID's counter ends its pass at different values.
  for (int packets : {600, 601, 607, 613}) {
    SCOPED_TRACE(::testing::Message() << packets << " packets");
    test::RecordingPlan plan;
    plan.packets = packets;
    const std::vector<Packet> out = Play(plan, 3);
    const std::vector<std::string> breaks = test::ContinuityBreaks(out);
    // gtest streams the message only on failure, when breaks is not empty, so front() is safe
    // here.
    EXPECT_TRUE(breaks.empty()) << breaks.front();
    // Without the loop handling a recording this length breaks at the wrap; make sure it does.
    std::vector<Packet> raw(2 * rec_.size() / 188);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      std::copy_n(rec_.begin() + static_cast<long>((i % (rec_.size() / 188)) * 188), 188,
                  raw[i].begin());
    }
    EXPECT_FALSE(test::ContinuityBreaks(raw).empty());
  }
}

TEST_F(SimFileStream, ClocksKeepRunningForwardAcrossTheLoopPoint) {
  test::RecordingPlan plan;
  // 27'000'000 / 4 ticks of the 27 MHz clock is a quarter of a second before the wrap.
  plan.firstPcr = kPcrWrap - 27'000'000 / 4;  // the PCR wraps inside the second pass
  const std::vector<Packet> out = Play(plan, 3);
  std::optional<std::int64_t> lastPcr;
  std::map<std::uint16_t, std::int64_t> lastPts;
  int pcrs = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "packet " << i);
    if (const auto pcr = test::PcrOf(out[i].data())) {
      if (lastPcr) {
        const std::int64_t step = PcrDistance(*lastPcr, *pcr);
        EXPECT_GT(step, 0);
        EXPECT_LT(step, 27'000'000 / 10);  // below 100 ms
      }
      lastPcr = pcr;
      ++pcrs;
    }
    if (const auto pts = test::PtsOf(out[i].data())) {
      const std::uint16_t pid = test::PidOf(out[i].data());
      if (lastPts.count(pid) != 0) {
        // Adding kPtsWrap before the modulo keeps the step positive across a wrap; 9000 ticks of
        // the 90 kHz clock are 100 ms.
        const std::int64_t step = (*pts - lastPts[pid] + kPtsWrap) % kPtsWrap;
        EXPECT_GT(step, 0);
        EXPECT_LT(step, 9000);
      }
      lastPts[pid] = *pts;
    }
  }
  EXPECT_EQ(pcrs, 3 * 60);
  EXPECT_EQ(lastPts.size(), 2u);
}

TEST_F(SimFileStream, ScheduleOfLaterPassesFollowsOnWithoutAGap) {
  test::RecordingPlan plan;
  plan.packets = 400;
  // 1,504,000 bit/s divided by 1504 bits per packet gives 1000 packets per second.
  plan.bitrate = 1'504'000;  // 1000 packets per second: 1 ms each
  Play(plan, 3);
  ASSERT_EQ(due_.size(), 1200u);
  for (std::size_t i = 1; i < due_.size(); ++i) {
    ASSERT_NEAR(static_cast<double>(due_[i] - due_[i - 1]), 1e6, 1e3) << "packet " << i;
  }
  // Packet 800 lies two 400-packet passes on, so it is due 800 ms after packet 0, with no gap at
  // the loop point.
  EXPECT_NEAR(static_cast<double>(due_[800] - due_[0]), 800e6, 1e4);
}

TEST_F(SimFileStream, RecordingWithoutPcrLoopsAtTheBitrate) {
  test::RecordingPlan plan;
  plan.withPcr = false;
  plan.bitrate = 1'504'000;
  const std::vector<Packet> out = Play(plan, 2);
  EXPECT_TRUE(test::ContinuityBreaks(out).empty());
  // At 1000 packets per second, packet 600 is due at exactly 600,000,000 ns.
  EXPECT_EQ(due_[600], 600'000'000);
}

}  // namespace
}  // namespace dvb::sim
