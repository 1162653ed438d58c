#include "server/core/data_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "server/core/command_session.h"
#include "server/core/server_control.h"
#include "server/core/server_status.h"
#include "tests/core/server_fixture.h"

namespace dvb::servertest {
namespace {

using link::OP_SET_PID_FILTER;

std::array<std::uint8_t, 188> Packet(std::uint8_t byte1, std::uint8_t byte2,
                                     std::uint8_t sync = kTsSync) {
  std::array<std::uint8_t, 188> packet;
  packet.fill(0xFF);
  packet[0] = sync;
  packet[1] = byte1;
  packet[2] = byte2;
  return packet;
}

// The packet callback on its own: counting, filtering and queueing.
class PacketFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCore(); }
  void TearDown() override { ResetCore(); }
};

TEST_F(PacketFilterTest, CountsFiltersAndQueuesWholePackets) {
  ServerStatusRecord& status = ServerStatus();
  const TrafficCounters& t = status.Traffic;
  const struct {
    const char* name;
    std::array<std::uint8_t, 188> packet;
    std::uint16_t flag;  // the one flag set (8193: none)
    bool counted;
    bool passes;
  } cases[] = {
      {"enabled PID", Packet(0x01, 0x00), 0x100, true, true},
      {"other PID", Packet(0x01, 0x01), 0x100, true, false},
      {"no flag", Packet(0x01, 0x00), 8193, true, false},
      {"all PIDs", Packet(0x0A, 0xBC), 8192, true, true},
      {"PID 8191, high bits of byte 1 set", Packet(0xFF, 0xFF), 8191, true, true},
      {"PID 0 with error and start bits", Packet(0xC0, 0x00), 0, true, true},
      {"no sync byte", Packet(0x01, 0x00, 0x00), 0x100, false, false},
      {"no sync byte, all PIDs", Packet(0x01, 0x00, 0x48), 8192, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTraffic();
    status.SendQueue.Clear();
    for (auto& flag : status.PidFlags) flag.store(0);
    if (c.flag < kPidFlagCount) status.PidFlags[c.flag].store(1);

    OnTsPacket(c.packet.data());
    EXPECT_EQ(t.RecvBytes.load(), c.counted ? 188u : 0u);
    EXPECT_EQ(t.PassedBytes.load(), c.passes ? 188u : 0u);
    EXPECT_EQ(t.DroppedBytes.load(), 0u);
    ASSERT_EQ(QueuedBytes(), c.passes ? 188 : 0);
    if (c.passes) {
      std::array<std::uint8_t, 188> queued{};
      status.SendQueue.Read(queued.data(), 188);
      EXPECT_EQ(queued, c.packet);
    }
  }
}

TEST_F(PacketFilterTest, AFullQueueDropsThePacketWholeAndKeepsWhatItHolds) {
  ServerStatusRecord& status = ServerStatus();
  status.SendQueue.SetCapacity(1024 * 188);
  status.PidFlags[8192].store(1);
  for (int i = 0; i < 1024; ++i) {
    auto packet = Packet(0x00, static_cast<std::uint8_t>(i));
    OnTsPacket(packet.data());
  }
  ASSERT_EQ(QueuedBytes(), 1024 * 188);
  EXPECT_EQ(status.Traffic.DroppedBytes.load(), 0u);

  const auto late = Packet(0x00, 0x77);
  OnTsPacket(late.data());
  OnTsPacket(late.data());
  EXPECT_EQ(status.Traffic.DroppedBytes.load(), 2u * 188);
  EXPECT_EQ(status.Traffic.PassedBytes.load(), 1026u * 188);
  EXPECT_EQ(status.Traffic.RecvBytes.load(), 1026u * 188);
  EXPECT_EQ(QueuedBytes(), 1024 * 188);
  std::array<std::uint8_t, 188> first{};
  status.SendQueue.Read(first.data(), 188);
  EXPECT_EQ(first[2], 0);  // the oldest packet is still the first one
}

// The data link of a linked client.
class DataStreamTest : public ServerFixture {
 protected:
  // Puts bytes into the send queue in one locked write, as if the packets had come in at once.
  void Queue(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(ServerStatus().SendQueue.Write(bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
  }
  static std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
  }
};

TEST_F(DataStreamTest, AWrongOrStaleSessionIdIsClosedAtOnce) {
  // With no session at all.
  {
    LinkClient nobody;
    ASSERT_TRUE(nobody.OpenData(dataPort_, 0x40000001));
    nobody.data.RecvByte(3000);
    EXPECT_EQ(nobody.data.LastError(), SocketError::kClosed);
  }
  LinkClient old;
  ASSERT_TRUE(old.Link(commandPort_));
  const std::int32_t stale = old.SessionId();
  old.command.Close();
  ASSERT_TRUE(events_.WaitFor(EV_CLIENT_UNLINKED));

  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  ServerStatus().Traffic.RecvBytes = 12345;
  ServerStatus().PidFlags[100].store(1);
  control_->ClearCalls();
  for (const std::int32_t id : {stale, client.SessionId() ^ 1, 0}) {
    if (id == client.SessionId()) continue;  // a stale id that happens to be reissued
    SCOPED_TRACE(id);
    LinkClient intruder;
    ASSERT_TRUE(intruder.OpenData(dataPort_, id));
    intruder.data.RecvByte(3000);
    EXPECT_EQ(intruder.data.LastError(), SocketError::kClosed);
  }
  // Nothing changed: no stream started, no counter, flag or plug-in call touched.
  EXPECT_EQ(ServerStatus().Traffic.RecvBytes.load(), 12345u);
  EXPECT_EQ(ServerStatus().PidFlags[100].load(), 1);
  EXPECT_TRUE(control_->Calls().empty());
  EXPECT_EQ(ServerStatus().SessionId.load(), client.SessionId());
}

TEST_F(DataStreamTest, AStreamStartsWithNothingOldAndTheMssItWillUse) {
  const struct {
    std::int32_t requested;
    std::int32_t used;
  } cases[] = {{0, 1460},  {187, 1460},  {65536, 1460}, {-5, 1460},
               {188, 188}, {1316, 1316}, {65535, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE("MSS " + std::to_string(c.requested));
    ServerStatusRecord& status = ServerStatus();
    status.PidFlags[17].store(1);  // left by an earlier client: forgotten when one links
    status.Traffic.RecvBytes = 99;
    Queue(std::vector<std::uint8_t>(188, 0x47));

    LinkClient client;
    ASSERT_TRUE(client.Link(commandPort_, c.requested));
    EXPECT_EQ(status.Mss.load(), c.requested);
    EXPECT_EQ(status.PidFlags[17].load(), 0);
    ASSERT_TRUE(client.OpenData(dataPort_));
    ASSERT_TRUE(Eventually([&] { return PacketCallbackSet(); }));
    EXPECT_EQ(status.Mss.load(), c.used);
    EXPECT_EQ(status.PidFlags[17].load(), 0);
    EXPECT_EQ(status.Traffic.RecvBytes.load(), 0u);
    EXPECT_EQ(QueuedBytes(), 0);

    // Three full sends of the MSS, each read from the queue and sent in one piece.
    const std::vector<std::uint8_t> block = Pattern(3 * static_cast<std::size_t>(c.used));
    Queue(block);
    EXPECT_EQ(client.ReadData(static_cast<int>(block.size())), block);
    EXPECT_TRUE(Eventually([&] {
      return status.Traffic.SendCalls.load() == 3 &&
             status.Traffic.SentBytes.load() == block.size();
    }));
    EXPECT_EQ(status.Traffic.LargestSend.load(), c.used);

    client.command.Close();
    ASSERT_TRUE(Eventually([] { return RunningCommandSessions() == 0; }));
    ASSERT_TRUE(ClosedByPeer(client.data));
  }
}

// A client enables its PIDs as soon as its open returns, which can be before the server's
// sender has read the data link's greeting; the stream must not forget them when it starts.
TEST_F(DataStreamTest, PidsSetBeforeTheStreamStartsAreKept) {
  const struct {
    const char* name;
    bool beforeDataLink;
  } cases[] = {{"before the data link", true}, {"right after the greeting", false}};
  std::uint64_t emitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkClient client;
    ASSERT_TRUE(client.Link(commandPort_));
    if (c.beforeDataLink) EnablePid(client, 0x100);
    ASSERT_TRUE(client.OpenData(dataPort_));
    if (!c.beforeDataLink) EnablePid(client, 0x100);
    emitted += 20;
    control_->StartEmission({{0x100}, 0, emitted, 0});
    const std::vector<std::uint8_t> bytes = client.ReadData(20 * 188);
    ASSERT_EQ(bytes.size(), 20u * 188);
    EXPECT_EQ(TsPid(bytes.data() + 19 * 188), 0x100);
    control_->StopEmission();
    client.command.Close();
    ASSERT_TRUE(Eventually([] { return RunningCommandSessions() == 0; }));
  }
}

TEST_F(DataStreamTest, PartialBatchesWaitForAPacketAndFiftyMilliseconds) {
  LinkClient client;
  LinkWithData(client, 1460);
  TrafficCounters& t = ServerStatus().Traffic;

  // A full MSS goes at once; the 44 bytes after it are less than a packet and stay queued.
  const std::vector<std::uint8_t> block = Pattern(1460 + 44);
  Queue(block);
  const std::vector<std::uint8_t> first = client.ReadData(1460);
  EXPECT_EQ(first, std::vector<std::uint8_t>(block.begin(), block.begin() + 1460));
  std::this_thread::sleep_for(200ms);  // four flush intervals: long enough to see nothing move
  EXPECT_EQ(QueuedBytes(), 44);
  EXPECT_EQ(t.SentBytes.load(), 1460u);

  // Topped up to one packet's worth, the batch leaves within about 50 ms.
  const std::vector<std::uint8_t> more = Pattern(144);
  const auto start = std::chrono::steady_clock::now();
  Queue(more);
  const std::vector<std::uint8_t> second = client.ReadData(188, 3000);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(second.size(), 188u);
  EXPECT_TRUE(std::equal(block.begin() + 1460, block.end(), second.begin()));
  EXPECT_TRUE(std::equal(more.begin(), more.end(), second.begin() + 44));
  EXPECT_TRUE(Eventually([&] { return t.SendCalls.load() == 2; }));
  EXPECT_LT(waited, 1s);  // generous: the rule is 50 ms
}

TEST_F(DataStreamTest, PacketsOfEnabledPidsFlowInOrder) {
  LinkClient client;
  LinkWithData(client);
  EnablePid(client, 0x100);
  control_->StartEmission({{0x100, 0x200}, 0, 100, 0});
  ASSERT_TRUE(Eventually([this] { return control_->PacketsDelivered() == 100; }));

  const std::vector<std::uint8_t> bytes = client.ReadData(50 * 188);
  ASSERT_EQ(bytes.size(), 50u * 188);
  for (std::size_t i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* packet = bytes.data() + i * 188;
    EXPECT_EQ(packet[0], kTsSync);
    EXPECT_EQ(TsPid(packet), 0x100);
    EXPECT_EQ(dvbtest::TestPacketNumber(packet), 2 * i);
  }
  const TrafficCounters& t = ServerStatus().Traffic;
  EXPECT_EQ(t.RecvBytes.load(), 100u * 188);
  EXPECT_EQ(t.PassedBytes.load(), 50u * 188);
  // Counted once the send has returned, which can be just after the client has the bytes.
  EXPECT_TRUE(Eventually([&] { return t.SentBytes.load() == 50u * 188; }));
  EXPECT_EQ(t.DroppedBytes.load(), 0u);
}

// A client that stops reading its data link: the queue fills, packets are dropped whole and
// counted, and the plug-in's packet thread is never held up.
TEST_F(DataStreamTest, ASlowClientCostsDroppedPacketsNotAStalledDevice) {
  ServerStatus().SendQueue.SetCapacity(1024 * 188);
  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));

  // A data link with a small receive window that is never read.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int window = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(dataPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::uint8_t greeting[4];
  link::PutLinkInt(greeting, client.SessionId());
  ASSERT_EQ(::send(fd, greeting, 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(Eventually([&] { return PacketCallbackSet(); }));
  EnablePid(client, 0x100);

  control_->StartEmission({{0x100}, 0, 0, 0});
  const TrafficCounters& t = ServerStatus().Traffic;
  EXPECT_TRUE(Eventually([&] { return t.DroppedBytes.load() > 0; }, 20s));
  const std::uint64_t delivered = control_->PacketsDelivered();
  const std::uint64_t dropped = t.DroppedBytes.load();
  // The packet thread runs on, and drops go on with it (the kernel may still take a burst
  // now and then while it grows the socket's send buffer).
  EXPECT_TRUE(Eventually(
      [&] {
        return control_->PacketsDelivered() > delivered + 5000 && t.DroppedBytes.load() > dropped;
      },
      20s));
  control_->StopEmission();
  EXPECT_EQ(t.DroppedBytes.load() % 188, 0u);
  // What passed was sent, dropped or queued, apart from at most one MSS in the sender's hands.
  // The counters are read one after the other while the sender may still move bytes, so the
  // balance is taken once it holds still (the unread socket stops the sender soon enough).
  const auto balance = [&] {
    const std::uint64_t sent = t.SentBytes.load();  // first, so that nothing counts twice
    const std::uint64_t accounted =
        sent + t.DroppedBytes.load() + static_cast<std::uint64_t>(QueuedBytes());
    const std::uint64_t passed = t.PassedBytes.load();
    return accounted <= passed && accounted + 1460 >= passed;
  };
  EXPECT_TRUE(Eventually(balance));
  EXPECT_EQ(ServerStatus().SessionId.load(), client.SessionId());
  ::close(fd);
}

TEST_F(DataStreamTest, TheEndOfAStreamUndoesItInOrder) {
  LinkClient client;
  LinkWithData(client);
  // Set out of order: the withdrawal is in increasing order all the same.
  for (const std::uint16_t pid : {std::uint16_t{8192}, std::uint16_t{17}, std::uint16_t{0}}) {
    EnablePid(client, pid);
  }
  control_->ClearCalls();
  const auto start = std::chrono::steady_clock::now();
  client.command.Close();
  ASSERT_TRUE(ClosedByPeer(client.data, 2000));
  const auto closedAfter = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(Eventually([this] { return CallsOf(DC_SET_PID_FILTER).size() == 3; }));

  const auto calls = control_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].command, DC_SET_TS_CALLBACK);
  EXPECT_EQ(calls[0].param, nullptr);
  const std::uint16_t order[] = {0, 17, 8192};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i + 1].command, DC_SET_PID_FILTER);
    EXPECT_EQ(calls[i + 1].bytes, PidRequest(kPidActionRemove, order[i]));
    EXPECT_EQ(calls[i + 1].thread, calls[0].thread);
  }
  // The flags and the queue are cleared just after the last withdrawal.
  EXPECT_TRUE(Eventually([] {
    for (const auto& flag : ServerStatus().PidFlags) {
      if (flag.load() != 0) return false;
    }
    return QueuedBytes() == 0;
  }));
  EXPECT_LT(closedAfter, 1s);  // generous: the session gives the sender 100 ms
}

TEST_F(DataStreamTest, ADataLinkThatFailsEndsAloneAndTheSessionGoesOn) {
  LinkClient client;
  LinkWithData(client);
  EnablePid(client, 0x100);
  control_->StartEmission({{0x100}, 5000, 0, 0});
  ASSERT_FALSE(client.ReadData(188).empty());
  client.data.Close();
  // The sender notices at its next send and undoes the stream.
  EXPECT_TRUE(Eventually([this] { return control_->CurrentPacketCallback() == nullptr; }));
  control_->StopEmission();
  EXPECT_EQ(ServerStatus().SessionId.load(), client.SessionId());
  EXPECT_EQ(client.Request(link::OP_QUERY_0D).result, DR_OK);

  // A new data link with the same SessionId streams again.
  ASSERT_TRUE(client.OpenData(dataPort_));
  EXPECT_TRUE(Eventually([&] { return PacketCallbackSet(); }));
}

}  // namespace
}  // namespace dvb::servertest
