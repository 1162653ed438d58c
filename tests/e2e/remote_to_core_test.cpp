// Dev_Remote.int as a viewing application loads it, linked over loopback to the server core
// serving Dev_Sim.int: every command crosses both plug-in boundaries and the link, and the
// packets the application receives are checked against the marks the simulated tuner wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "server/core/server_status.h"
#include "tests/e2e/e2e_fixture.h"

namespace dvb::e2e {
namespace {

using sim::SyntheticLayout;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSubsetOf;
using ::testing::IsSupersetOf;
using ::testing::Pair;

constexpr std::uint16_t kPmtPid = SyntheticLayout::kPmtPid;
constexpr std::uint16_t kVideoPid = SyntheticLayout::kVideoPid;
constexpr std::uint16_t kAudioPid = SyntheticLayout::kAudioPid;
constexpr std::uint16_t kSdtPid = sim::kSdtPid;

// Losses are allowed only where the server counted a drop: its queue may overflow on a busy
// machine, and a packet it dropped shows as a gap here.
void ExpectIntactStream(const StreamCheck& check, std::uint64_t serverDrops) {
  EXPECT_EQ(check.notWhole, 0u);
  EXPECT_EQ(check.damaged, 0u);
  EXPECT_EQ(check.outOfOrder, 0u);
  EXPECT_LE(check.missing + check.ccBreaks, serverDrops)
      << check.missing << " PES packets and " << check.ccBreaks
      << " table packets lost that the server did not drop";
}

TEST_F(RemoteToCore, OpenNamesTheServersDevice) {
  ASSERT_EQ(client_->Open(), DR_OK);
  EXPECT_TRUE(Eventually([] { return ServerStatus().SessionId.load() != 0; }));
  std::int32_t result = -1;
  EXPECT_EQ(client_->DeviceName(result), "NetworkDev :: Sim DVB-S tuner");
  EXPECT_EQ(result, DR_OK);
  EXPECT_THAT(client_->Log(), Contains(Pair(kLogInfo, "Link OK.")));
}

struct TuneCase {
  const char* name;
  std::uint32_t frequency;
  std::uint32_t polarity;
  std::int32_t result;
  std::uint16_t level;
  std::uint16_t quality;
};

TEST_F(RemoteToCore, TuneResultAndSignalComeFromThePlugin) {
  const TuneCase cases[] = {
      {"the listed transponder", kFrequencyKHz, kPolarityHorizontal, DR_OK, kLevel, kQuality},
      {"within the tolerance", kFrequencyKHz + 2000, kPolarityHorizontal, DR_OK, kLevel, kQuality},
      {"the other polarity", kFrequencyKHz, kPolarityVertical, DR_FAILED, 0, 0},
      {"no transponder there", 12600000, kPolarityHorizontal, DR_FAILED, 0, 0},
  };
  ASSERT_EQ(client_->Open(), DR_OK);
  for (const TuneCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimServer::ClearLog();
    const DvbTuneRequest request = MakeTuneRequest(c.frequency, c.polarity);
    EXPECT_EQ(client_->Tune(c.frequency, c.polarity), c.result);
    // The request reached the server byte for byte, opaque ranges included.
    const DvbTuneRequest atServer = ServerStatus().LastTuneRequest();
    EXPECT_EQ(std::memcmp(&atServer, &request, sizeof request), 0);

    DvbSignalInfo signal{};
    std::memset(&signal, 0xEE, sizeof signal);
    ASSERT_EQ(client_->Signal(signal), DR_OK);
    EXPECT_EQ(signal.Level, c.level);
    EXPECT_EQ(signal.Quality, c.quality);
    const DvbSignalInfo atServerSignal = ServerStatus().LastSignal();
    EXPECT_EQ(std::memcmp(&atServerSignal, &signal, sizeof signal), 0);

    // A failed tune is explained at the server, where the tuner is.
    bool explained = false;
    for (const auto& [level, text] : SimServer::Log()) explained |= level == kLogError;
    EXPECT_EQ(explained, c.result != DR_OK);
  }
}

TEST_F(RemoteToCore, DiseqcMessagesTravelUnchanged) {
  struct DiseqcCase {
    DvbDiseqcCommand command;
    std::int32_t result;
  };
  const DiseqcCase cases[] = {
      {{1, {}}, DR_OK},
      {{2, {}}, DR_OK},
      {{4, {0xE0, 0x10, 0x38, 0xF3}}, DR_OK},
      {{7, {0xE0, 0x10, 0x39, 0xF1, 0x02, 0x03, 0x04}}, DR_OK},
      {{0, {0xE0}}, DR_BAD_PARAM},
      {{8, {0xE0}}, DR_BAD_PARAM},
  };
  ASSERT_EQ(client_->Open(), DR_OK);
  for (const DiseqcCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << int{c.command.Length});
    EXPECT_EQ(client_->Diseqc(c.command), c.result);
    if (c.result == DR_OK) {
      const DvbDiseqcCommand atServer = ServerStatus().LastDiseqc();
      EXPECT_EQ(std::memcmp(&atServer, &c.command, sizeof atServer), 0);
    }
  }
}

TEST_F(RemoteToCore, OnePidBringsOnlyThatPidWholeAndInOrder) {
  StartStreaming(*client_, {kAudioPid});
  ASSERT_TRUE(client_->Packets().WaitForCount(500)) << SimServer::Describe();
  const std::uint64_t drops = SimServer::DroppedPackets();
  const StreamCheck check = CheckStream(client_->Packets().Packets());
  EXPECT_THAT(check.pids, ElementsAre(kAudioPid));
  ExpectIntactStream(check, drops);
}

TEST_F(RemoteToCore, AllPidsBringTheWholeStreamInOrder) {
  StartStreaming(*client_, {kPidAll});
  ASSERT_TRUE(client_->Packets().WaitForCount(3000)) << SimServer::Describe();
  const std::uint64_t drops = SimServer::DroppedPackets();
  const StreamCheck check = CheckStream(client_->Packets().Packets());
  // The SDT comes about every second, so it may not be among them.
  EXPECT_THAT(check.pids, IsSupersetOf({std::uint16_t{0}, kVideoPid, kAudioPid, kPmtPid}));
  EXPECT_THAT(check.pids, IsSubsetOf({std::uint16_t{0}, kSdtPid, kVideoPid, kAudioPid, kPmtPid}));
  ExpectIntactStream(check, drops);
}

TEST_F(RemoteToCore, PidsAddedAndRemovedChangeWhatArrives) {
  StartStreaming(*client_, {kVideoPid, kAudioPid});
  ASSERT_TRUE(client_->Packets().WaitForCount(200)) << SimServer::Describe();
  ASSERT_EQ(client_->SetPid(kPidActionRemove, kVideoPid), DR_OK);
  // Packets already on their way may still come; wait until the audio alone has flowed a while.
  client_->Packets().Clear();
  ASSERT_TRUE(client_->Packets().WaitForCount(200)) << SimServer::Describe();
  client_->Packets().Clear();
  ASSERT_TRUE(client_->Packets().WaitForCount(200)) << SimServer::Describe();
  const StreamCheck check = CheckStream(client_->Packets().Packets());
  EXPECT_THAT(check.pids, ElementsAre(kAudioPid));
}

TEST_F(RemoteToCore, TunesInMidStreamNeverDeliverAPartialPacket) {
  StartStreaming(*client_, {kPidAll});
  ASSERT_TRUE(client_->Packets().WaitForCount(500)) << SimServer::Describe();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(::testing::Message() << "tune " << i);
    const std::size_t before = client_->Packets().Count();
    ASSERT_EQ(client_->Tune(kFrequencyKHz, kPolarityHorizontal), DR_OK);
    ASSERT_TRUE(client_->Packets().WaitForCount(before + 300)) << "the stream did not resume";
  }
  const StreamCheck check = CheckStream(client_->Packets().Packets(), true);
  EXPECT_EQ(check.notWhole, 0u);
  EXPECT_EQ(check.damaged, 0u);
  EXPECT_EQ(check.outOfOrder, 0u);
  // Each tune makes the stream afresh, numbered from 0 again.
  EXPECT_EQ(check.restarts, 5u);
}

TEST_F(RemoteToCore, SecondClientIsRefusedWhileTheFirstKeepsStreaming) {
  StartStreaming(*client_, {kPidAll});
  ASSERT_TRUE(client_->Packets().WaitForCount(300)) << SimServer::Describe();

  RemoteClient second(1);
  second.PointAtServer();
  EXPECT_EQ(second.Open(), DR_LINK_ERROR);
  EXPECT_THAT(second.Log(), Contains(Pair(kLogError, "Server is busy")));
  DvbSignalInfo signal{};
  EXPECT_EQ(second.Signal(signal), DR_LINK_ERROR);
  EXPECT_EQ(second.Packets().Count(), 0u);

  const std::size_t after = client_->Packets().Count();
  EXPECT_TRUE(client_->Packets().WaitForCount(after + 1000)) << SimServer::Describe();
  EXPECT_EQ(client_->Signal(signal), DR_OK);
  EXPECT_EQ(signal.Level, kLevel);
  const std::uint64_t drops = SimServer::DroppedPackets();
  ExpectIntactStream(CheckStream(client_->Packets().Packets()), drops);
}

// A host enables its PIDs as soon as the tune returns; the server's data stream may start a
// moment later, and must not forget them when it does.
TEST_F(RemoteToCore, PidsEnabledRightAfterTheOpenAreKept) {
  ASSERT_EQ(client_->Open(), DR_OK);
  ASSERT_EQ(client_->Tune(kFrequencyKHz, kPolarityHorizontal), DR_OK);
  ASSERT_EQ(client_->SetPid(kPidActionAdd, kPidAll), DR_OK);
  EXPECT_TRUE(client_->Packets().WaitForCount(300, 3s)) << SimServer::Describe();
}

// Once the server has noticed a close (it no longer counts the client as linked, so a new
// client is not refused as busy), the next link must stream: nothing of the old link may cut it.
TEST_F(RemoteToCore, CloseThenReopenStreamsAgain) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    client_->Packets().Clear();
    StartStreaming(*client_, {kPidAll});
    ASSERT_TRUE(client_->Packets().WaitForCount(300, 3s)) << SimServer::Describe();
    const std::uint64_t drops = SimServer::DroppedPackets();
    ExpectIntactStream(CheckStream(client_->Packets().Packets()), drops);
    ASSERT_EQ(client_->Close(), DR_OK);
    ASSERT_TRUE(Eventually([] { return ServerStatus().SessionId.load() == 0; }));
  }
}

TEST_F(RemoteToCore, ServerStoppingWhileLinkedTurnsRequestsIntoLinkErrors) {
  StartStreaming(*client_, {kPidAll});
  ASSERT_TRUE(client_->Packets().WaitForCount(300)) << SimServer::Describe();
  SimServer::Stop();

  DvbSignalInfo signal{};
  EXPECT_EQ(client_->Signal(signal), DR_LINK_ERROR);
  EXPECT_EQ(client_->Tune(kFrequencyKHz, kPolarityHorizontal), DR_LINK_ERROR);
  EXPECT_EQ(client_->SetPid(kPidActionAdd, kVideoPid), DR_LINK_ERROR);
  EXPECT_EQ(client_->Diseqc({1, {}}), DR_LINK_ERROR);
  std::uint32_t value = 0;
  EXPECT_EQ(client_->Control(DC_QUERY_0D, &value), DR_LINK_ERROR);
  // The name falls back to the one in the settings file.
  std::int32_t result = -1;
  EXPECT_EQ(client_->DeviceName(result), "NetworkDev :: E2E tuner");
  EXPECT_EQ(result, DR_OK);
  EXPECT_EQ(client_->Close(), DR_OK);

  // The server comes back on new ports; the same plug-in links to it again.
  ASSERT_TRUE(SimServer::Start());
  client_->PointAtServer();
  client_->Packets().Clear();
  StartStreaming(*client_, {kPidAll});
  EXPECT_TRUE(client_->Packets().WaitForCount(300)) << SimServer::Describe();
}

}  // namespace
}  // namespace dvb::e2e
