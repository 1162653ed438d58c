/*
 * Unit tests of SyntheticStream, driven directly without a plugin. Take pulls packets one at a
 * time and can log each packet's scheduled time. The tests parse those packets with the
 * ts_test_util helpers to check several things: the PAT, PMT and SDT contents and CRCs, the
 * continuity counters and how often the tables repeat, the PCR against the schedule, the per-PID
 * marks and their damage checks, and that each PES exactly fills its packet.
 */
#include "devices/sim/synthetic_stream.h"

#include <gtest/gtest.h>

#include <map>

#include "devices/sim/ts_packet.h"
#include "tests/devices/ts_test_util.h"

namespace dvb::sim {
namespace {

using L = SyntheticLayout;
using test::Packet;

// NextDueNs is read before Next, so due[i] is the time packet i is scheduled for, in nanoseconds;
// the check on due[5319] below shows the schedule counts from 0.
std::vector<Packet> Take(SyntheticStream& s, std::size_t n,
                         std::vector<std::int64_t>* due = nullptr) {
  std::vector<Packet> out(n);
  for (Packet& p : out) {
    if (due) due->push_back(s.NextDueNs());
    s.Next(p.data());
  }
  return out;
}

TEST(SimSynthetic, TablesDescribeOneServiceWithValidCrcs) {
  SyntheticStream s(8'000'000, false);
  const std::vector<Packet> out = Take(s, 2000);

  const auto pat = test::FirstSection(out, 0x0000);
  ASSERT_TRUE(pat);
  EXPECT_TRUE(pat->crcOk);
  const std::vector<std::uint8_t> patBody = {0x00, 0x01, 0xF0, 0x00};  // service 1 -> PID 0x1000
  EXPECT_EQ(pat->body, patBody);

  const auto pmt = test::FirstSection(out, L::kPmtPid);
  ASSERT_TRUE(pmt);
  EXPECT_TRUE(pmt->crcOk);
  EXPECT_EQ(pmt->tableId, 0x02);
  EXPECT_EQ(pmt->extension, L::kServiceId);
  const std::vector<std::uint8_t> pmtBody = {0xE1, 0x00, 0xF0, 0x00,        // PCR on 0x100
                                             0x06, 0xE1, 0x00, 0xF0, 0x00,  //
                                             0x06, 0xE1, 0x01, 0xF0, 0x00};
  EXPECT_EQ(pmt->body, pmtBody);

  const auto sdt = test::FirstSection(out, 0x0011);
  ASSERT_TRUE(sdt);
  EXPECT_TRUE(sdt->crcOk);
  EXPECT_EQ(sdt->tableId, 0x42);
  const std::string body(sdt->body.begin(), sdt->body.end());
  // Each name is stored after a length byte: 13 before "Sim Service 1", 7 before "Dev_Sim".
  EXPECT_NE(body.find("\x0dSim Service 1"), std::string::npos);
  // The literal is split because "\x07Dev" would be read as one longer hex escape, D and e being
  // hex digits.
  EXPECT_NE(body.find("\x07"
                      "Dev_Sim"),
            std::string::npos);
}

TEST(SimSynthetic, EveryPidRunsWithoutBreaksAndTablesRepeat) {
  SyntheticStream s(2'000'000, false);
  std::vector<std::int64_t> due;
  // At 2 Mbit/s a 1504-bit packet lasts 752 us, so 20000 packets span 15.04 s of schedule.
  const std::vector<Packet> out = Take(s, 20000, &due);  // about 15 s
  const std::vector<std::string> breaks = test::ContinuityBreaks(out);
  EXPECT_TRUE(breaks.empty()) << breaks.front();

  std::map<std::uint16_t, std::int64_t> lastSeen;
  std::map<std::uint16_t, std::int64_t> longestGap;
  std::map<std::uint16_t, int> count;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint16_t pid = test::PidOf(out[i].data());
    // Gaps are measured on the schedule, not in packet counts, so the limits below are times in
    // nanoseconds.
    if (lastSeen.count(pid) != 0)
      longestGap[pid] = std::max(longestGap[pid], due[i] - lastSeen[pid]);
    lastSeen[pid] = due[i];
    ++count[pid];
  }
  EXPECT_EQ(count.size(), 5u);  // PAT, PMT, SDT, two PES PIDs; nothing else
  // PAT and PMT must repeat at least every 110 ms, and the SDT at least every 2 s.
  EXPECT_LE(longestGap[0x0000], 110'000'000);
  EXPECT_LE(longestGap[L::kPmtPid], 110'000'000);
  EXPECT_LE(longestGap[0x0011], 2'000'000'000);
  EXPECT_GT(count[L::kAudioPid], 1000);
}

TEST(SimSynthetic, PcrFollowsTheScheduleAtShortIntervals) {
  SyntheticStream s(8'000'000, false);
  std::vector<std::int64_t> due;
  const std::vector<Packet> out = Take(s, 30000, &due);
  std::optional<std::int64_t> lastPcr;
  int pcrs = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto pcr = test::PcrOf(out[i].data());
    if (!pcr) continue;
    EXPECT_EQ(test::PidOf(out[i].data()), L::kVideoPid);
    // The PCR tells the packet's time in 27 MHz ticks; the schedule in nanoseconds.
    EXPECT_NEAR(static_cast<double>(*pcr) / 27.0, static_cast<double>(due[i]) / 1000.0, 1.0);
    if (lastPcr) {
      EXPECT_LE(*pcr - *lastPcr, 27'000'000 / 25);  // 40 ms at most
    }
    lastPcr = pcr;
    ++pcrs;
  }
  EXPECT_GT(pcrs, 250);                            // 5.6 s of stream
  EXPECT_EQ(due[5319], 5319LL * 1504 * 1000 / 8);  // 188 bytes at 8 Mbit/s: 188 us each
}

TEST(SimSynthetic, MarksNumberEachPidsPacketsAndDetectDamage) {
  SyntheticStream s(8'000'000, false);
  const std::vector<Packet> out = Take(s, 5000);
  std::map<std::uint16_t, std::uint32_t> next;
  int marked = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint16_t pid = test::PidOf(out[i].data());
    const auto mark = ReadSyntheticMark(out[i].data());
    if (pid != L::kVideoPid && pid != L::kAudioPid) {
      EXPECT_FALSE(mark);
      continue;
    }
    ASSERT_TRUE(mark) << "packet " << i;
    EXPECT_EQ(mark->pid, pid);
    EXPECT_EQ(mark->sequence, next[pid]++);
    // streamPacket counts packets of every PID from the start, so it equals the packet's index in
    // out.
    EXPECT_EQ(mark->streamPacket, i);
    ++marked;
  }
  EXPECT_GT(marked, 4500);

  // Any changed byte after the header is found, in a packet with and without a PCR.
  for (std::size_t i : {std::size_t{3}, std::size_t{4}}) {
    const bool hasPcr = test::PcrOf(out[i].data()).has_value();
    SCOPED_TRACE(::testing::Message() << "packet " << i << (hasPcr ? " with PCR" : ""));
    for (std::size_t at : {std::size_t{20}, std::size_t{33}, std::size_t{100}, std::size_t{187}}) {
      Packet damaged = out[i];
      // Flipping one bit, whether in the middle of the payload or in the last byte, must make the
      // mark unreadable.
      damaged[at] ^= 0x10;
      EXPECT_FALSE(ReadSyntheticMark(damaged.data())) << "byte " << at;
    }
  }
}

TEST(SimSynthetic, PesPacketsFitTheirTransportPackets) {
  SyntheticStream s(8'000'000, false);
  for (const Packet& p : Take(s, 500)) {
    const std::uint16_t pid = test::PidOf(p.data());
    if (pid != L::kVideoPid && pid != L::kAudioPid) continue;
    const int at = PayloadOffset(p.data());
    // Bytes 4 and 5 of the PES header give its length after those 6 bytes; at + 6 + length == 188
    // means the PES ends exactly at the packet's end.
    const int length =
        (p[static_cast<std::size_t>(at) + 4] << 8) | p[static_cast<std::size_t>(at) + 5];
    EXPECT_EQ(at + 6 + length, 188);
    EXPECT_TRUE(test::PtsOf(p.data()));
  }
}

}  // namespace
}  // namespace dvb::sim
