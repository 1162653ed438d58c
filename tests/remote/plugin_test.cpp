// The entry point, through the real module loaded as a host loads it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "contract/dvb_plugin.h"
#include "contract/link_protocol.h"
#include "tests/remote/packet_collector.h"
#include "tests/remote/plugin_module.h"
#include "tests/remote/scripted_server.h"

namespace dvb::testing {
namespace {

using namespace std::chrono_literals;

// Builds one [ServerN] section. A port of 0 leaves that key out, as for slots the test never
// connects to.
std::string Section(int n, const std::string& type, const std::string& name,
                    const std::string& addr, int port = 0, int dataPort = 0) {
  std::string s = "[Server" + std::to_string(n) + "]\nDeviceType=" + type + "\nDeviceName=" + name +
                  "\nServerAddr=" + addr + "\n";
  if (port) s += "ServerPort=" + std::to_string(port) + "\n";
  if (dataPort) s += "DataTxPort=" + std::to_string(dataPort) + "\n";
  return s;
}

DvbOpenRequest OpenRequest(std::uint16_t type, const std::string& id) {
  DvbOpenRequest request{};
  request.DeviceType = type;
  WriteText(request.DeviceId, id);
  return request;
}

// Binding port 0 lets the system pick a free port. The probe never listens on it, so connecting to
// the returned port finds no listener.
int ClosedPort() {
  TcpSocket probe;
  probe.Bind("127.0.0.1", "0");
  return probe.LocalPort();
}

class RemotePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both collectors are process-wide, so each test starts with them empty. The log callback goes
    // in right after Load so that even the first command's notifications are caught.
    LogCollector::Instance().Clear();
    PacketCollector::Instance().Clear();
    ASSERT_TRUE(module_.Load());
    ASSERT_EQ(Control(DC_SET_LOG_CALLBACK, reinterpret_cast<void*>(&LogCollector::Callback)),
              DR_OK);
  }

  std::int32_t Control(std::uint32_t command, void* param) {
    return module_.Control(command, param);
  }
  // Passes the record's address, so struct and array arguments can be written as Control(code,
  // record). Null and raw pointers go through the void* overload.
  template <typename Record>
  std::int32_t Control(std::uint32_t command, Record& record) {
    return module_.Control(command, &record);
  }
  std::string DeviceName() {
    char name[128];
    // The buffer is prefilled with 'x' so any byte the module leaves unwritten shows up in the
    // returned text instead of passing unnoticed.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(Control(DC_GET_DEVICE_NAME, name), DR_OK);
    return ReadText(name);
  }
  // Writes a settings file whose Server1 is the scripted server, and opens it.
  std::int32_t OpenServer(const ScriptedServer& server, const std::string& name = "Configured") {
    module_.WriteConfig(
        Section(1, "DVBS", name, "127.0.0.1", server.CommandPort(), server.DataPort()));
    DvbOpenRequest request = OpenRequest(DT_DVBS, "0");
    return Control(DC_OPEN_DEVICE, request);
  }
  static std::vector<LogLine> Logs() { return LogCollector::Instance().Lines(); }

  RemoteModule module_;
};

TEST_F(RemotePluginTest, PluginInfo) {
  DvbPluginInfo info;
  // Filled with 0xFF first so an unwritten field fails its check. Reserved in particular must be
  // set to 0 by the module.
  std::memset(&info, 0xFF, sizeof info);
  ASSERT_EQ(Control(DC_GET_PLUGIN_INFO, info), DR_OK);
  EXPECT_EQ(ReadText(info.Vendor), "Brenlow");
  EXPECT_EQ(ReadText(info.Description), "Network Device");
  EXPECT_FALSE(ReadText(info.WebAddress).empty());
  EXPECT_EQ(info.Reserved, 0u);
}

TEST_F(RemotePluginTest, EnumerationListsValidSlotsUnderTheirSlotNumber) {
  // Slot 1 has no ServerAddr and is skipped. "DVB-S" and "dvbc" map to DT_DVBS and DT_DVBC, and
  // slot 8 keeps its numeric type 7. Each id is the section number minus one, giving "1", "4" and
  // "7". The 130-character name fills the whole name field, leaving no room for the address.
  module_.WriteConfig("[Server1]\nDeviceType=DVBS\nDeviceName=No address\n" +
                      Section(2, "DVB-S", "Alpha", "10.0.0.1") +
                      Section(5, "dvbc", "Beta", "tuner.lan") +
                      Section(8, "7", std::string(130, 'L'), "h"));
  DvbDeviceList list;
  // The 0x5A fill shows which bytes the module wrote: only Count and the first three entries may
  // change.
  std::memset(&list, 0x5A, sizeof list);
  ASSERT_EQ(Control(DC_ENUM_DEVICES, list), DR_OK);
  ASSERT_EQ(list.Count, 3u);
  EXPECT_EQ(list.Entries[0].DeviceType, DT_DVBS);
  EXPECT_EQ(list.Entries[0].Reserved, 0);
  EXPECT_EQ(ReadText(list.Entries[0].Name), "Alpha (10.0.0.1)");
  EXPECT_EQ(ReadText(list.Entries[0].DeviceId), "1");
  EXPECT_EQ(list.Entries[1].DeviceType, DT_DVBC);
  EXPECT_EQ(ReadText(list.Entries[1].Name), "Beta (tuner.lan)");
  EXPECT_EQ(ReadText(list.Entries[1].DeviceId), "4");
  EXPECT_EQ(list.Entries[2].DeviceType, 7);  // listed, though it cannot be opened
  EXPECT_EQ(ReadText(list.Entries[2].Name), std::string(128, 'L'));  // cut, no terminator
  EXPECT_EQ(ReadText(list.Entries[2].DeviceId), "7");
  // Entries past Count stay as the host passed them.
  const auto* rest = reinterpret_cast<const std::uint8_t*>(&list.Entries[3]);
  for (std::size_t i = 0; i < 5 * sizeof(DvbDeviceEntry); ++i) ASSERT_EQ(rest[i], 0x5A) << i;
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RemotePluginTest, EnumerationWithoutUsableServersCountsZero) {
  // An empty file, a section without ServerAddr, and text that is not valid settings at all.
  for (const char* config : {"", "[Server1]\nDeviceType=DVBS\n", "garbage\x01\x02=\n[["}) {
    SCOPED_TRACE(config);
    module_.WriteConfig(config);
    DvbDeviceList list;
    std::memset(&list, 0x5A, sizeof list);
    // Count starts at 99, so a result of 0 proves the module wrote it. Entries[0] still reading
    // 0x5A5A shows that no entry was filled.
    list.Count = 99;
    ASSERT_EQ(Control(DC_ENUM_DEVICES, list), DR_OK);
    EXPECT_EQ(list.Count, 0u);
    EXPECT_EQ(list.Entries[0].DeviceType, 0x5A5A);
  }
}

TEST_F(RemotePluginTest, OpenRefusals) {
  // Both sections point at ports with no listener, and no case below gets as far as connecting.
  module_.WriteConfig(Section(1, "DVBS", "One", "127.0.0.1", ClosedPort()) +
                      Section(8, "7", "Odd", "127.0.0.1", ClosedPort()));
  // Types 0 and 5 answer DR_BAD_PARAM, and so does 7 even though slot 8 lists type 7; none of
  // these log. Ids 8 and 9 and negative, non-numeric or empty ids log "Invalid device ID". Id "2"
  // is well formed but its [Server3] section is missing.
  struct Case {
    std::uint16_t type;
    const char* id;
    std::int32_t result;
    std::vector<LogLine> logs;
  } cases[] = {
      {0, "0", DR_BAD_PARAM, {}},
      {5, "0", DR_BAD_PARAM, {}},
      {7, "7", DR_BAD_PARAM, {}},
      {DT_DVBS, "9", DR_FAILED, {{kLogError, "Invalid device ID"}}},
      {DT_DVBS, "8", DR_FAILED, {{kLogError, "Invalid device ID"}}},
      {DT_DVBS, "-1", DR_FAILED, {{kLogError, "Invalid device ID"}}},
      {DT_DVBS, "abc", DR_FAILED, {{kLogError, "Invalid device ID"}}},
      {DT_DVBS, "", DR_FAILED, {{kLogError, "Invalid device ID"}}},
      {DT_DVBS, "2", DR_FAILED, {{kLogError, "[Server3] Not defined"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " id '" + c.id + "'");
    LogCollector::Instance().Clear();
    DvbOpenRequest request = OpenRequest(c.type, c.id);
    EXPECT_EQ(Control(DC_OPEN_DEVICE, request), c.result);
    EXPECT_EQ(Logs(), c.logs);
    // Closing answers DR_OK after every refusal, even with nothing open.
    EXPECT_EQ(Control(DC_CLOSE_DEVICE, nullptr), DR_OK);
  }
}

TEST_F(RemotePluginTest, ASectionDeletedAfterTheListingIsNotDefinedAtOpen) {
  // Open reads the settings file again instead of reusing the listing, so the id "1" handed out
  // for [Server2] fails once that section is gone.
  module_.WriteConfig(Section(2, "DVBT", "Two", "127.0.0.1"));
  DvbDeviceList list{};
  ASSERT_EQ(Control(DC_ENUM_DEVICES, list), DR_OK);
  ASSERT_EQ(list.Count, 1u);
  module_.WriteConfig("");
  DvbOpenRequest request = OpenRequest(DT_DVBT, ReadText(list.Entries[0].DeviceId));
  EXPECT_EQ(Control(DC_OPEN_DEVICE, request), DR_FAILED);
  EXPECT_EQ(Logs(), (std::vector<LogLine>{{kLogError, "[Server2] Not defined"}}));
}

TEST_F(RemotePluginTest, AFailedOpenKeepsTheConfiguredNameUntilClosed) {
  const int port = ClosedPort();
  module_.WriteConfig(Section(1, "DVBS", "Roof", "127.0.0.1", port));
  DvbOpenRequest request = OpenRequest(DT_DVBC, "0");  // the type is only range-checked
  EXPECT_EQ(Control(DC_OPEN_DEVICE, request), DR_LINK_ERROR);
  const std::string p = std::to_string(port);
  // Connecting is logged as info and the refused connection as an error that carries the command
  // port.
  EXPECT_EQ(Logs(), (std::vector<LogLine>{{kLogInfo, "Connecting to 127.0.0.1: " + p},
                                          {kLogError, "LinkError (CP=" + p + ")"}}));
  // A failed open leaves the slot's configured name in place; only DC_CLOSE_DEVICE brings the name
  // back to the bare prefix.
  EXPECT_EQ(DeviceName(), "NetworkDev :: Roof");
  EXPECT_EQ(Control(DC_CLOSE_DEVICE, nullptr), DR_OK);
  EXPECT_EQ(DeviceName(), "NetworkDev :: ");
}

TEST_F(RemotePluginTest, LoggingOffMeansNoNotifications) {
  // A null log callback switches logging off, so the failing open below records nothing, though it
  // would otherwise log "Invalid device ID".
  ASSERT_EQ(Control(DC_SET_LOG_CALLBACK, nullptr), DR_OK);
  module_.WriteConfig("");
  DvbOpenRequest request = OpenRequest(DT_DVBS, "9");
  EXPECT_EQ(Control(DC_OPEN_DEVICE, request), DR_FAILED);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RemotePluginTest, UnassignedCodesAndTheSettingsWindowAnswerUnsupported) {
  std::uint8_t buffer[4096] = {};
  for (const std::uint32_t code :
       {0u, 0x10000000u, 0x1000000Bu, 0x1000000Eu, 0x10000010u, 0x20000002u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    // These codes answer unsupported whether or not a parameter is passed. Known codes, by
    // contrast, answer DR_NULL_PARAM to null.
    EXPECT_EQ(Control(code, nullptr), DR_UNSUPPORTED);
    EXPECT_EQ(Control(code, buffer), DR_UNSUPPORTED);
  }
}

TEST_F(RemotePluginTest, BeforeAnyOpenForwardedCommandsAnswerLinkError) {
  DvbSignalInfo signal;
  std::memset(&signal, 0xEE, sizeof signal);
  // With nothing open, a forwarded command fails with DR_LINK_ERROR and leaves every byte of the
  // record at 0xEE.
  EXPECT_EQ(Control(DC_GET_SIGNAL, signal), DR_LINK_ERROR);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&signal);
  for (std::size_t i = 0; i < sizeof signal; ++i) EXPECT_EQ(bytes[i], 0xEE);
  EXPECT_EQ(DeviceName(), "NetworkDev :: ");
  EXPECT_EQ(Control(DC_CLOSE_DEVICE, nullptr), DR_OK);  // nothing open: fine
}

TEST_F(RemotePluginTest, ALinkedSessionForwardsEveryCommand) {
  std::atomic<bool> nameSilent{false};
  Script script;
  script.reply = [&](std::uint8_t opcode, const Bytes&) -> ScriptedReply {
    switch (opcode) {
      case link::OP_GET_SIGNAL:
        // With the layout checked below, these payload bytes give Level 80, Quality 55 and
        // Opaque[3] 4.
        return {ReplyBytes(DR_OK, {80, 0, 55, 0, 1, 2, 3, 4})};
      case link::OP_SEND_DISEQC:
        return {ReplyBytes(DR_BAD_PARAM)};
      case link::OP_QUERY_0D:
        return {ReplyBytes(DR_OK, {0x0D, 0, 0, 0})};
      case link::OP_QUERY_0F:
        return {ReplyBytes(DR_OK, {0x0F, 0, 0, 0})};
      case link::OP_GET_DEVICE_NAME: {
        // Returning no reply leaves the name request unanswered from this point on.
        if (nameSilent.load()) return {};
        Bytes name(128, 0);
        std::memcpy(name.data(), "Server tuner", 12);
        return {ReplyBytes(DR_OK, name)};
      }
      default:
        return {ReplyBytes(DR_OK)};
    }
  };
  ScriptedServer server(script);
  ASSERT_EQ(OpenServer(server), DR_OK);
  const std::string p = std::to_string(server.CommandPort());
  EXPECT_EQ(Logs(), (std::vector<LogLine>{{kLogInfo, "Connecting to 127.0.0.1: " + p},
                                          {kLogInfo, "Link OK."}}));
  // The server's 128-byte name field is zero-padded, so the host sees the prefix plus "Server
  // tuner".
  EXPECT_EQ(DeviceName(), "NetworkDev :: Server tuner");

  DvbSignalInfo signal{};
  EXPECT_EQ(Control(DC_GET_SIGNAL, signal), DR_OK);
  EXPECT_EQ(signal.Level, 80);
  EXPECT_EQ(signal.Quality, 55);
  EXPECT_EQ(signal.Opaque[3], 4);
  std::uint32_t value = 0;
  EXPECT_EQ(Control(DC_QUERY_0D, value), DR_OK);
  EXPECT_EQ(value, 0x0Du);
  EXPECT_EQ(Control(DC_QUERY_0F, value), DR_OK);
  EXPECT_EQ(value, 0x0Fu);
  DvbDiseqcCommand diseqc{3, {0xE0, 0x10, 0x38, 0, 0, 0, 0}};
  EXPECT_EQ(Control(DC_SEND_DISEQC, diseqc), DR_BAD_PARAM);  // the server's result, unchanged
  DvbPidRequest pid{kPidActionAdd, kPidAll};
  EXPECT_EQ(Control(DC_SET_PID_FILTER, pid), DR_OK);
  DvbTuneRequest tune{};
  // The bytes count up 0, 1, 2 and so on, so the frame the server records shows the whole tune
  // record was forwarded in order.
  for (std::size_t i = 0; i < sizeof tune; ++i) {
    reinterpret_cast<std::uint8_t*>(&tune)[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(Control(DC_TUNE, tune), DR_OK);

  const auto asBytes = [](const auto& record) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&record);
    return Bytes(b, b + sizeof record);
  };
  // One frame per forwarded command, in call order. Commands that only fetch data send an empty
  // payload, while DiSEqC, PID filter and tune send their records byte for byte.
  EXPECT_EQ(server.Frames(), (std::vector<SeenFrame>{{link::OP_GET_DEVICE_NAME, {}},
                                                     {link::OP_GET_SIGNAL, {}},
                                                     {link::OP_QUERY_0D, {}},
                                                     {link::OP_QUERY_0F, {}},
                                                     {link::OP_SEND_DISEQC, asBytes(diseqc)},
                                                     {link::OP_SET_PID_FILTER, asBytes(pid)},
                                                     {link::OP_TUNE, asBytes(tune)}}));
  // A server that no longer answers: the configured name stands in.
  nameSilent.store(true);
  EXPECT_EQ(DeviceName(), "NetworkDev :: Configured");
}

TEST_F(RemotePluginTest, NullRecordsAnswerNullParamAndSendNothing) {
  ScriptedServer server{Script{}};
  ASSERT_EQ(OpenServer(server), DR_OK);
  // Every known code that takes a record refuses null with DR_NULL_PARAM, including DC_OPEN_DEVICE
  // while a link is already open.
  for (const std::uint32_t code :
       {DC_GET_PLUGIN_INFO, DC_ENUM_DEVICES, DC_OPEN_DEVICE, DC_GET_DEVICE_NAME, DC_SET_PID_FILTER,
        DC_TUNE, DC_GET_SIGNAL, DC_SEND_DISEQC, DC_QUERY_0D, DC_QUERY_0F}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Control(code, nullptr), DR_NULL_PARAM);
  }
  // The link is still up, and the one frame that arrives is the one sent after the nulls.
  std::uint32_t value = 0;
  EXPECT_EQ(Control(DC_QUERY_0D, value), DR_OK);
  EXPECT_EQ(server.Frames(), (std::vector<SeenFrame>{{link::OP_QUERY_0D, {}}}));
  // Two bytes on the command link in all, over one connection, so none of the null calls wrote
  // anything or reconnected.
  EXPECT_EQ(server.CommandBytes(), 2u);
  EXPECT_EQ(server.CommandConnections(), 1);
}

TEST_F(RemotePluginTest, AfterCloseEveryForwardedCommandAnswersLinkErrorWithoutTheNetwork) {
  ScriptedServer server{Script{}};
  ASSERT_EQ(OpenServer(server), DR_OK);
  ASSERT_EQ(Control(DC_CLOSE_DEVICE, nullptr), DR_OK);
  // Close shuts both the command and the data connection from the plug-in side.
  EXPECT_TRUE(server.WaitCommandClosedByClient(2s));
  EXPECT_TRUE(server.WaitDataClosedByClient(2s));
  DvbTuneRequest tune{};
  DvbSignalInfo signal{};
  DvbDiseqcCommand diseqc{1, {}};
  DvbPidRequest pid{kPidActionAdd, 100};
  std::uint32_t value = 0;
  EXPECT_EQ(Control(DC_TUNE, tune), DR_LINK_ERROR);
  EXPECT_EQ(Control(DC_GET_SIGNAL, signal), DR_LINK_ERROR);
  EXPECT_EQ(Control(DC_SEND_DISEQC, diseqc), DR_LINK_ERROR);
  EXPECT_EQ(Control(DC_SET_PID_FILTER, pid), DR_LINK_ERROR);
  EXPECT_EQ(Control(DC_QUERY_0D, value), DR_LINK_ERROR);
  EXPECT_EQ(Control(DC_QUERY_0F, value), DR_LINK_ERROR);
  EXPECT_EQ(DeviceName(), "NetworkDev :: ");
  // No frames and still one connection: after close nothing tries to reconnect.
  EXPECT_TRUE(server.Frames().empty());
  EXPECT_EQ(server.CommandConnections(), 1);
}

TEST_F(RemotePluginTest, OpenAndCloseCycleAndASecondOpenClosesTheFirstLink) {
  ScriptedServer server{Script{}};
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(OpenServer(server), DR_OK);
    ASSERT_EQ(Control(DC_CLOSE_DEVICE, nullptr), DR_OK);
  }
  ASSERT_TRUE(Eventually([&] { return server.CommandConnections() == 3; }, 2s));
  ScriptedServer second{Script{}};
  ASSERT_EQ(OpenServer(second), DR_OK);
  // The second open closes the first link itself, as the closed-by-client waits show. This second
  // server then has two command connections, and the newer one serves.
  ASSERT_EQ(OpenServer(second), DR_OK);  // no close in between
  EXPECT_TRUE(second.WaitCommandClosedByClient(2s));
  EXPECT_TRUE(second.WaitDataClosedByClient(2s));
  EXPECT_EQ(second.CommandConnections(), 2);
  std::uint32_t value = 0;
  EXPECT_EQ(Control(DC_QUERY_0D, value), DR_OK);  // the new link serves
}

TEST_F(RemotePluginTest, PacketsOfTheDataLinkReachTheHostCallback) {
  // The packet callback is set before any open, and it stays in effect across the close and reopen
  // below.
  ASSERT_EQ(Control(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(&PacketCollector::Callback)),
            DR_OK);
  ScriptedServer server{Script{}};
  ASSERT_EQ(OpenServer(server), DR_OK);
  ASSERT_TRUE(server.WaitDataLinked(2s));
  EXPECT_EQ(server.DataGreeting(), 0x40001234);
  Bytes stream;
  for (int i = 0; i < 30; ++i) stream = Cat({stream, Packet(i)});
  server.SendData(stream);
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(30, 5s));
  // The slot outlives the link: a new link delivers to the same callback.
  ASSERT_EQ(Control(DC_CLOSE_DEVICE, nullptr), DR_OK);
  ASSERT_EQ(OpenServer(server), DR_OK);
  // Waiting for the second data link makes sure the resent stream goes over the new connection,
  // not the closed one.
  ASSERT_TRUE(Eventually([&] { return server.DataLinks() == 2; }, 2s));
  server.SendData(stream);
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(60, 5s));
  EXPECT_EQ(PacketCollector::Instance().Packets()[59], Packet(29));
}

TEST_F(RemotePluginTest, UnloadingWhileLinkedTearsTheLinkDown) {
  ScriptedServer server{Script{}};
  ASSERT_EQ(OpenServer(server), DR_OK);
  // Even with no DC_CLOSE_DEVICE sent, releasing the library closes both connections, as the waits
  // below check.
  module_.UnloadWithoutClose();
  EXPECT_TRUE(server.WaitCommandClosedByClient(2s));
  EXPECT_TRUE(server.WaitDataClosedByClient(2s));
}

}  // namespace
}  // namespace dvb::testing
