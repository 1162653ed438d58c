// Packet delivery around tunes and callback switches, driven through the plug-in's own object so
// that the test can see how far the receiving thread has read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "contract/link_protocol.h"
#include "plugin_remote/remote_plugin.h"
#include "tests/remote/packet_collector.h"
#include "tests/remote/scripted_server.h"

namespace dvb::remote {
namespace {

using dvb::testing::Bytes;
using dvb::testing::Cat;
using dvb::testing::Eventually;
using dvb::testing::Packet;
using dvb::testing::PacketCollector;
using dvb::testing::ReplyBytes;
using dvb::testing::Script;
using dvb::testing::ScriptedReply;
using dvb::testing::ScriptedServer;
using dvb::testing::Slice;
using namespace std::chrono_literals;

// Joins packets first to first+count-1 in order, so Packets(100, 10) gives packets 100 through
// 109.
Bytes Packets(int first, int count) {
  Bytes out;
  for (int i = first; i < first + count; ++i) out = Cat({out, Packet(i)});
  return out;
}

class RemotePluginStream : public ::testing::Test {
 protected:
  void SetUp() override {
    PacketCollector::Instance().Clear();
    // The file is named after the running test, so each test writes its own settings file and
    // TearDown removes it.
    path_ = ::testing::TempDir() + "stream_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  void Open(TRemotePlugin& plugin, const ScriptedServer& server) {
    std::ofstream(path_) << "[Server1]\nDeviceType=DVBS\nDeviceName=S\nServerAddr=127.0.0.1\n"
                         << "ServerPort=" << server.CommandPort()
                         << "\nDataTxPort=" << server.DataPort() << "\n";
    // Device id "0" selects the [Server1] section written above. Waiting for the data link means
    // later Stream calls reach a connected receiver.
    DvbOpenRequest request{};
    request.DeviceType = DT_DVBS;
    WriteText(request.DeviceId, "0");
    ASSERT_EQ(plugin.Control(DC_OPEN_DEVICE, &request), DR_OK);
    ASSERT_TRUE(server.WaitDataLinked(2s));
  }
  // Sends bytes on the data link and waits until the receiving thread has taken all of them.
  static void Stream(ScriptedServer& server, const TRemotePlugin& plugin, const Bytes& bytes) {
    // The target is fixed before sending, from the resync stage's running byte count, so the wait
    // ends only after these bytes have been read, not just earlier ones.
    const std::uint64_t target = plugin.Resync().BytesSeen() + bytes.size();
    server.SendData(bytes);
    ASSERT_TRUE(Eventually([&] { return plugin.Resync().BytesSeen() >= target; }, 5s));
  }

  std::string path_;
};

TEST_F(RemotePluginStream, NothingReachesTheHostDuringATuneAndDeliveryResumesOnASyncByte) {
  TRemotePlugin* plugin = nullptr;
  ScriptedServer* serverPtr = nullptr;
  // Ten whole packets and then the first 100 bytes of packet 110, so the tune ends with a packet
  // cut part way through.
  const Bytes during = Cat({Packets(100, 10), Slice(Packet(110), 0, 100)});
  Script script;
  // The reply uses pointers that are set only after the server and plugin exist, and it runs only
  // when a tune request arrives.
  script.reply = [&](std::uint8_t opcode, const Bytes&) {
    // The tune's packets arrive and are read while the request waits for its reply.
    if (opcode == link::OP_TUNE) Stream(*serverPtr, *plugin, during);
    return ScriptedReply{ReplyBytes(DR_OK)};
  };
  ScriptedServer server(script);
  serverPtr = &server;
  TRemotePlugin remote(path_);
  plugin = &remote;
  ASSERT_EQ(remote.Control(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(&PacketCollector::Callback)),
            DR_OK);
  Open(remote, server);

  Stream(server, remote, Packets(0, 10));
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(10, 5s));
  DvbTuneRequest tune{};
  ASSERT_EQ(remote.Control(DC_TUNE, &tune), DR_OK);
  // Still 10: nothing streamed while the tune waited for its reply reached the host.
  EXPECT_EQ(PacketCollector::Instance().Count(), 10u);

  // The rest of the packet cut by the tune comes first and must not complete it.
  Stream(server, remote, Cat({Slice(Packet(110), 100, 88), Packets(200, 10)}));
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(20, 5s));
  const auto got = PacketCollector::Instance().Packets();
  ASSERT_EQ(got.size(), 20u);
  // Exactly packets 0 to 9 and then 200 to 209, because the 88 tail bytes of packet 110 were
  // skipped up to the next sync byte.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)], Packet(i));
    EXPECT_EQ(got[static_cast<std::size_t>(10 + i)], Packet(200 + i));
  }
}

TEST_F(RemotePluginStream, AFailedTuneAlsoSwitchesBackToTheHost) {
  Script script;
  script.reply = [](std::uint8_t, const Bytes&) { return ScriptedReply{ReplyBytes(DR_FAILED)}; };
  ScriptedServer server(script);
  TRemotePlugin remote(path_);
  ASSERT_EQ(remote.Control(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(&PacketCollector::Callback)),
            DR_OK);
  Open(remote, server);
  DvbTuneRequest tune{};
  // The server's DR_FAILED is passed back, and the eight packets sent afterwards still all reach
  // the callback.
  EXPECT_EQ(remote.Control(DC_TUNE, &tune), DR_FAILED);
  Stream(server, remote, Packets(0, 8));
  EXPECT_TRUE(PacketCollector::Instance().WaitFor(8, 5s));
}

TEST_F(RemotePluginStream, ANullCallbackDiscardsWhileTheLinkKeepsFlowing) {
  ScriptedServer server{Script{}};
  TRemotePlugin remote(path_);
  ASSERT_EQ(remote.Control(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(&PacketCollector::Callback)),
            DR_OK);
  Open(remote, server);
  ASSERT_EQ(remote.Control(DC_SET_TS_CALLBACK, nullptr), DR_OK);
  Stream(server, remote, Packets(0, 20));  // read, not stalled
  // None are recorded while the callback is null, even though every byte was read.
  EXPECT_EQ(PacketCollector::Instance().Count(), 0u);
  ASSERT_EQ(remote.Control(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(&PacketCollector::Callback)),
            DR_OK);
  Stream(server, remote, Packets(20, 10));
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(10, 5s));
  // The first recorded packet is 20, so the packets read under the null callback were dropped, not
  // held back for later.
  EXPECT_EQ(PacketCollector::Instance().Packets().front(), Packet(20));
}

}  // namespace
}  // namespace dvb::remote
