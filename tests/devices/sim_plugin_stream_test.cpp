// Packet delivery of Dev_Sim.int as a host sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "devices/sim/synthetic_stream.h"
#include "devices/sim/ts_packet.h"
#include "tests/devices/plugin_fixture.h"

namespace dvb::sim::test {
namespace {

using L = SyntheticLayout;

// The empty subclass only gives these tests their own suite name over the shared fixture.
class SimPluginStream : public SimPluginTest {};

// Three passes over a 613-packet recording must read as one stream: no PID's continuity counter
// may jump where the file restarts, and every PCR must rise by less than 100 ms over the one
// before.
TEST_F(SimPluginStream, RecordingLoopsWithContinuousCountersAndClocks) {
  RecordingPlan plan;
  plan.packets = 613;  // every PID's counter ends its pass somewhere else
  folder_.Write("rec.ts", MakeRecording(plan));
  Load("[Transponder1]\nDeviceType=DVBS\nFrequency=11000000\nFile=rec.ts\nFullSpeed=1\n");
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  ASSERT_EQ(Tune(11000000), DR_OK);
  Collect(3 * 613);
  const std::vector<Packet> got = g_packets.Copy();
  ASSERT_GE(got.size(), 3u * 613);
  const std::vector<std::string> breaks = ContinuityBreaks(got);
  EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks, first: " << breaks.front();
  std::optional<std::int64_t> last;
  int pcrs = 0;
  for (const Packet& p : got) {
    const auto pcr = PcrOf(p.data());
    if (!pcr) continue;
    if (last) {
      EXPECT_GT(*pcr, *last);
      // 27'000'000 / 10 is 2,700,000 ticks of the 27 MHz clock, which is 100 ms; a PCR that fell
      // back or leapt at the loop point fails here or on the line above.
      EXPECT_LT(*pcr - *last, 27'000'000 / 10);
    }
    last = pcr;
    ++pcrs;
  }
  // With PCRs on, MakeRecording puts one in every ten packets, in slot 0 on even rounds and slot 8
  // on odd ones. That makes 31 + 30 = 61 in 613 packets, so three passes give at least 183.
  EXPECT_GE(pcrs, 3 * 61);
}

TEST_F(SimPluginStream, PidFilterPassesTheChosenPidsOnly) {
  Load("[Settings]\nFullSpeed=1\n");
  ASSERT_EQ(Open(DT_DVBC, kCableId), DR_OK);
  ASSERT_EQ(Tune(1), DR_OK);
  // Only the audio PID is requested, so every delivered packet must carry it.
  ASSERT_EQ(SetPid(kPidActionAdd, L::kAudioPid), DR_OK);
  ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
  ASSERT_TRUE(Eventually([] { return g_packets.calls.load() >= 500; }));
  // The callback is withdrawn before the copy, so the copy below sees a finished set of packets.
  ASSERT_EQ(SetCallback(nullptr), DR_OK);
  std::vector<Packet> got = g_packets.Copy();
  for (const Packet& p : got) ASSERT_EQ(PidOf(p.data()), L::kAudioPid);

  // 8192 lets every PID through; withdrawing it leaves the single PID.
  g_packets.Reset();
  ASSERT_EQ(SetPid(kPidActionAdd, kPidAll), DR_OK);
  ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
  ASSERT_TRUE(Eventually([] { return g_packets.calls.load() >= 3000; }));
  ASSERT_EQ(SetCallback(nullptr), DR_OK);
  std::set<std::uint16_t> pids;
  for (const Packet& p : g_packets.Copy()) pids.insert(PidOf(p.data()));
  // These five are all the PIDs the synthetic stream sends: PAT, SDT, video, audio and PMT. No
  // null packets may arrive.
  EXPECT_EQ(pids,
            (std::set<std::uint16_t>{0x0000, 0x0011, L::kVideoPid, L::kAudioPid, L::kPmtPid}));

  g_packets.Reset();
  // Removing the all-PIDs entry must not also remove the audio PID added earlier.
  ASSERT_EQ(SetPid(kPidActionRemove, kPidAll), DR_OK);
  ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
  ASSERT_TRUE(Eventually([] { return g_packets.calls.load() >= 500; }));
  ASSERT_EQ(SetCallback(nullptr), DR_OK);
  for (const Packet& p : g_packets.Copy()) ASSERT_EQ(PidOf(p.data()), L::kAudioPid);
}

// A hundred quick attach and detach rounds. closed is raised only after SetCallback(nullptr)
// returns, and lateCalls is expected to stay zero, so no delivery may begin once that call has
// returned.
TEST_F(SimPluginStream, NoCallbackBeginsAfterSettingNullReturned) {
  Load("[Settings]\nFullSpeed=1\n");
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  ASSERT_EQ(Tune(12000000), DR_OK);
  ASSERT_EQ(SetPid(kPidActionAdd, kPidAll), DR_OK);
  for (int round = 0; round < 100; ++round) {
    const std::uint64_t before = g_packets.calls.load();
    g_packets.closed = false;
    ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
    // Each round waits for at least one new call, so every detach happens while packets are
    // flowing.
    ASSERT_TRUE(Eventually([before] { return g_packets.calls.load() > before; })) << round;
    ASSERT_EQ(SetCallback(nullptr), DR_OK);
    g_packets.closed = true;
  }
  // Nothing waits to happen here: a stray call gets a short window to show itself.
  const std::uint64_t calls = g_packets.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_packets.calls.load(), calls);
  EXPECT_EQ(g_packets.lateCalls.load(), 0);
}

TEST_F(SimPluginStream, CloseEndsThePacketThread) {
  Load("[Settings]\nFullSpeed=1\n");
  // Some runtimes (the thread sanitizer's) add a helper thread at the first thread start.
  std::thread([] {}).join();
  // The baseline is taken after the warm-up thread, so each open must add exactly one thread and
  // each close must take it away again.
  const int before = ThreadCount();
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE(cycle);
    g_packets.Reset();
    // Even cycles open the satellite device and odd ones the cable device, so both device types
    // are closed this way.
    ASSERT_EQ(Open(cycle % 2 == 0 ? DT_DVBS : DT_DVBC, cycle % 2 == 0 ? kSatId : kCableId), DR_OK);
    EXPECT_EQ(ThreadCount(), before + 1);
    ASSERT_EQ(Tune(1000), DR_OK);
    ASSERT_EQ(SetPid(kPidActionAdd, kPidAll), DR_OK);
    ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
    ASSERT_TRUE(Eventually([] { return g_packets.calls.load() >= 100; }));
    // Closed while packets flow, without withdrawing the callback first.
    ASSERT_EQ(Call(DC_CLOSE_DEVICE, nullptr), DR_OK);
    // closed is set only after close returns; lateCalls must still be zero afterwards.
    g_packets.closed = true;
    // The thread may need a moment to exit, so the count is awaited rather than checked once.
    EXPECT_TRUE(Eventually([before] { return ThreadCount() == before; }));
    EXPECT_EQ(g_packets.lateCalls.load(), 0);
  }
  // A closed device forgets its PIDs and callback: a new open delivers nothing by itself.
  g_packets.Reset();
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  ASSERT_EQ(Tune(1000), DR_OK);
  ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
  ASSERT_EQ(SetCallback(nullptr), DR_OK);
  EXPECT_EQ(g_packets.calls.load(), 0u);
}

// Transponder4 has no File line and so carries the synthetic stream. The other three point at a
// missing, an empty and a junk file, and tuning each must fail with an error log naming the
// problem.
TEST_F(SimPluginStream, UnusableFilesFailTheTuneWithTheReason) {
  folder_.Write("empty.ts", std::string());
  folder_.Write("junk.ts", std::string(10000, 'j'));
  const std::string absent = folder_.Path() + "absent.ts";
  Load(
      "[Transponder1]\nDeviceType=DVBS\nFrequency=11000000\nFile=absent.ts\n"
      "[Transponder2]\nDeviceType=DVBS\nFrequency=11100000\nFile=empty.ts\n"
      "[Transponder3]\nDeviceType=DVBS\nFrequency=11200000\nFile=junk.ts\n"
      "[Transponder4]\nDeviceType=DVBS\nFrequency=11300000\n");
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  struct Case {
    std::uint32_t frequency;
    std::string text;
  };
  // The absent file is matched by its full quoted path; the other two are matched by the end of
  // the name and the reason.
  const Case cases[] = {
      {11000000, "cannot open transport-stream file \"" + absent + "\""},
      {11100000, "empty.ts\" is empty"},
      {11200000, "junk.ts\" is not a transport stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Tune(11300000), DR_OK);  // streaming the synthetic stream before
    g_log.Reset();
    g_packets.Reset();
    // The failed tune must also end the stream from the previous tune: the signal level drops to
    // 0, and no packets come even with all PIDs and a callback set.
    EXPECT_EQ(Tune(c.frequency), DR_FAILED);
    EXPECT_TRUE(g_log.Has(kLogError, c.text));
    DvbSignalInfo signal{};
    ASSERT_EQ(Call(DC_GET_SIGNAL, &signal), DR_OK);
    EXPECT_EQ(signal.Level, 0);
    ASSERT_EQ(SetPid(kPidActionAdd, kPidAll), DR_OK);
    ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
    ASSERT_EQ(SetCallback(nullptr), DR_OK);
    EXPECT_EQ(g_packets.calls.load(), 0u);  // nothing tuned: nothing flows
  }
}

TEST_F(SimPluginStream, SyntheticStreamCarriesItsTablesAndMarks) {
  Load("");  // no transponder: every frequency tunes to the synthetic stream
  ASSERT_EQ(Open(DT_DVBC, kCableId), DR_OK);
  ASSERT_EQ(Tune(123456), DR_OK);
  // With no Bitrate setting, the synthetic stream runs at 8 Mbit/s and names its service in the
  // log.
  EXPECT_TRUE(g_log.Has(kLogInfo, "synthetic stream \"Sim Service 1\" at 8.00 Mbit/s"));
  Collect(1200);  // about 0.23 s at 8 Mbit/s
  const std::vector<Packet> got = g_packets.Copy();
  const auto pat = FirstSection(got, 0x0000);
  const auto pmt = FirstSection(got, L::kPmtPid);
  const auto sdt = FirstSection(got, 0x0011);
  ASSERT_TRUE(pat && pmt && sdt);
  EXPECT_TRUE(pat->crcOk && pmt->crcOk && sdt->crcOk);
  // The PMT body starts with the PCR PID, 3 reserved bits then 13 PID bits, checked here against
  // the video PID.
  EXPECT_EQ(pmt->body[0] & 0x1F, L::kVideoPid >> 8);  // PCR PID
  EXPECT_EQ(pmt->body[1], L::kVideoPid & 0xFF);
  const std::string sdtText(sdt->body.begin(), sdt->body.end());
  EXPECT_NE(sdtText.find("Sim Service 1"), std::string::npos);
  EXPECT_TRUE(ContinuityBreaks(got).empty());
  std::map<std::uint16_t, std::uint32_t> next;
  for (const Packet& p : got) {
    const std::uint16_t pid = PidOf(p.data());
    if (pid != L::kVideoPid && pid != L::kAudioPid) continue;
    // Video and audio packets carry marks whose sequence counts from 0 for each PID, so a lost or
    // repeated packet shows as a mismatch.
    const auto mark = ReadSyntheticMark(p.data());
    ASSERT_TRUE(mark);
    ASSERT_EQ(mark->sequence, next[pid]++);
  }
}

TEST_F(SimPluginStream, PacedStreamIsNotDeliveredAheadOfTime) {
  // 1000 packets per second: 200 packets take 200 ms; half of that is safe on any machine.
  Load("[Settings]\nBitrate=1504000\n");
  ASSERT_EQ(Open(DT_DVBS, kSatId), DR_OK);
  ASSERT_EQ(Tune(10000000), DR_OK);
  const auto start = std::chrono::steady_clock::now();
  // At 1000 packets per second, the first packet is due at 0 ms and the 201st at 200 ms.
  Collect(201);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(SimPluginStream, RetuneDeliversOnlyTheNewTransponder) {
  folder_.Write("rec.ts", MakeRecording({}));
  Load(
      "[Settings]\nFullSpeed=1\n"
      "[Transponder1]\nDeviceType=DVBC\nFrequency=474000\n"
      "[Transponder2]\nDeviceType=DVBC\nFrequency=482000\nFile=rec.ts\n");
  ASSERT_EQ(Open(DT_DVBC, kCableId), DR_OK);
  ASSERT_EQ(Tune(474000), DR_OK);
  ASSERT_EQ(SetPid(kPidActionAdd, kPidAll), DR_OK);
  ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
  ASSERT_TRUE(Eventually([] { return g_packets.calls.load() >= 200; }));
  ASSERT_EQ(Tune(482000), DR_OK);  // the callback stays set across the tune
  g_packets.Reset();               // what arrives from now on came after the tune
  ASSERT_TRUE(Eventually([] { return g_packets.calls.load() >= 1000; }));
  ASSERT_EQ(SetCallback(nullptr), DR_OK);
  const std::vector<Packet> got = g_packets.Copy();
  ASSERT_GE(got.size(), 1000u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::uint16_t pid = PidOf(got[i].data());
    // Only the four PIDs that MakeRecording writes may appear: video, audio, PAT and null. Any
    // PMT, SDT or other synthetic-stream packet left over from the first transponder fails here.
    ASSERT_TRUE(pid == kRecVideoPid || pid == kRecAudioPid || pid == 0 || pid == 0x1FFF)
        << "packet " << i << " PID " << pid;
  }
}

}  // namespace
}  // namespace dvb::sim::test
