/*
 * Tests TLinkClient against ScriptedServer, which plays the server side of the command and data
 * links. Each test connects through a ServerEntry built from the server's ports. It then issues
 * LinkRequest calls that send an opcode and payload and copy the reply into a caller buffer, and
 * checks the result codes and the lines logged through the client's callback. Data-link packets
 * pass through the TTsResync wired to a TPacketCallbackSlot whose host callback feeds the shared
 * PacketCollector, which SetUp clears.
 */
#include "plugin_remote/link_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract/link_protocol.h"
#include "tests/remote/packet_collector.h"
#include "tests/remote/scripted_server.h"

namespace dvb::remote {
namespace {

using dvb::testing::Bytes;
using dvb::testing::Cat;
using dvb::testing::Packet;
using dvb::testing::PacketCollector;
using dvb::testing::ReplyBytes;
using dvb::testing::Script;
using dvb::testing::ScriptedReply;
using dvb::testing::ScriptedServer;
using dvb::testing::SeenFrame;
using namespace std::chrono_literals;

using LogLine = std::pair<std::int32_t, std::string>;

// Replies handed out in order, one per frame; once they run out, result 0 without payload.
class ReplyQueue {
 public:
  // Both methods lock, since the test pushes replies while the server's reply hook may call Next
  // from another thread.
  void Push(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  ScriptedReply Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the queue runs out, the index stays put and every further frame gets the default reply.
    if (next_ >= replies_.size()) return {ReplyBytes(DR_OK)};
    return replies_[next_++];
  }

 private:
  std::mutex mutex_;
  std::vector<ScriptedReply> replies_;
  std::size_t next_ = 0;
};

class LinkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PacketCollector::Instance().Clear();
    slot_.SetHost(&PacketCollector::Callback);
  }

  // optPktSize defaults to 0; TheConfiguredPacketSizeIsTheMss checks that it reaches the server as
  // the MSS.
  ServerEntry EntryFor(const ScriptedServer& server, std::int32_t optPktSize = 0) const {
    return {1, "Test", "127.0.0.1", server.CommandPort(), server.DataPort(), optPktSize};
  }
  std::vector<LogLine> Logs() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return logs_;
  }
  // A server whose replies come from replies_.
  std::unique_ptr<ScriptedServer> QueuedServer() {
    Script script;
    // Ignores opcode and payload and answers each frame with the next queued reply.
    script.reply = [this](std::uint8_t, const Bytes&) { return replies_.Next(); };
    return std::make_unique<ScriptedServer>(script);
  }

  std::mutex logMutex_;
  std::vector<LogLine> logs_;
  // Declared in dependency order because members are built in declaration order: resync_ takes
  // slot_, and client_ takes resync_.
  TPacketCallbackSlot slot_;
  TTsResync resync_{slot_};
  ReplyQueue replies_;
  // Log callback: records each line with its level under logMutex_ so that Logs can copy the list
  // safely.
  TLinkClient client_{resync_, [this](const std::string& text, std::int32_t level) {
                        std::lock_guard<std::mutex> lock(logMutex_);
                        logs_.emplace_back(level, text);
                      }};
};

TEST_F(LinkClientTest, HandshakeOutcomesAndTheirMessages) {
  struct Case {
    const char* what;
    Script script;
    std::int32_t result;
    std::string lastMessage;  // empty: "Link OK."
  };
  Script busy, invalid, invalidHigh, cut, noSession, noDataPort;
  busy.greeting = Script::Greeting::kBusy;
  invalid.greeting = Script::Greeting::kValue;
  // One past LINK_BUSY is a greeting the client rejects as invalid.
  invalid.greetingValue = link::LINK_BUSY + 1;
  invalidHigh.greeting = Script::Greeting::kValue;
  // A value with the top bit set checks that the message prints all eight hex digits in upper
  // case.
  invalidHigh.greetingValue = static_cast<std::int32_t>(0xFEDCBA98u);
  cut.greeting = Script::Greeting::kClose;
  // With session id 0 the handshake counts as unanswered and is logged as a server timeout.
  noSession.sessionId = 0;
  noDataPort.dataListener = false;
  const Case cases[] = {
      {"accepted", Script{}, DR_OK, ""},
      {"busy", busy, DR_LINK_ERROR, "Server is busy"},
      {"unexpected value", invalid, DR_LINK_ERROR, "Invalid server reply 0x00AD0002"},
      {"upper-case hex", invalidHigh, DR_LINK_ERROR, "Invalid server reply 0xFEDCBA98"},
      {"no answer", cut, DR_LINK_ERROR, "Server timeout"},
      {"no session id", noSession, DR_LINK_ERROR, "Server timeout"},
      {"data port closed", noDataPort, DR_LINK_ERROR, "Link Error (DP="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    ScriptedServer server(c.script);
    ASSERT_EQ(client_.Connect(EntryFor(server)), c.result);
    const auto logs = Logs();
    // Exactly two lines per attempt: the connecting line, then the outcome.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], LogLine(kLogInfo,
                               "Connecting to 127.0.0.1: " + std::to_string(server.CommandPort())));
    if (c.result == DR_OK) {
      EXPECT_EQ(logs[1], LogLine(kLogInfo, "Link OK."));
      EXPECT_TRUE(client_.IsLinked());
      ASSERT_TRUE(server.WaitDataLinked(2s));
      // The client opens the data link with a fixed integer that the server records.
      EXPECT_EQ(server.DataGreeting(), 0x40001234);
      client_.Disconnect();
    } else {
      std::string expected = c.lastMessage;
      // The data-port message ends with the port number and a closing parenthesis.
      if (expected == "Link Error (DP=") expected += std::to_string(server.DataPort()) + ")";
      EXPECT_EQ(logs[1], LogLine(kLogError, expected));
      EXPECT_FALSE(client_.IsLinked());
    }
    // Whatever happened, the client let go of the command link.
    if (c.script.greeting != Script::Greeting::kClose && c.script.sessionId != 0) {
      EXPECT_TRUE(server.WaitCommandClosedByClient(2s));
    }
  }
}

TEST_F(LinkClientTest, AServerNotListeningIsACommandLinkError) {
  std::int32_t port = 0;
  {
    // Binding without listening takes a free port; releasing it at the end of the block leaves a
    // port where the connect is refused.
    TcpSocket probe;
    ASSERT_TRUE(probe.Bind("127.0.0.1", "0"));
    port = probe.LocalPort();
  }  // released: nothing listens there now
  const ServerEntry entry{1, "Gone", "127.0.0.1", port, port + 1, 0};
  EXPECT_EQ(client_.Connect(entry), DR_LINK_ERROR);
  const std::string p = std::to_string(port);
  EXPECT_EQ(Logs(), (std::vector<LogLine>{{kLogInfo, "Connecting to 127.0.0.1: " + p},
                                          {kLogError, "LinkError (CP=" + p + ")"}}));
  EXPECT_FALSE(client_.IsLinked());
}

TEST_F(LinkClientTest, TheConfiguredPacketSizeIsTheMss) {
  for (const std::int32_t mss : {0, 1316}) {
    SCOPED_TRACE(mss);
    ScriptedServer server{Script{}};
    ASSERT_EQ(client_.Connect(EntryFor(server, mss)), DR_OK);
    // The configured value, 0 included, reaches the server unchanged.
    EXPECT_EQ(server.ReceivedMss(), mss);
    client_.Disconnect();
  }
}

TEST_F(LinkClientTest, ReplyLengthsAndWhatTheyCopy) {
  struct Case {
    const char* what;
    Bytes reply;
    std::size_t capacity;
    std::int32_t result;
    Bytes after;  // the reply record afterwards, which starts as 0xEE bytes
  };
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // Lengths 0 and 2 are too short to hold a result and give DR_BAD_PARAM. A reply with only a
  // result copies nothing. A payload is copied up to the buffer's capacity, a shorter one leaves
  // the rest untouched, and the result is returned even when it is a failure.
  const Case cases[] = {
      {"length 0", {0}, 8, DR_BAD_PARAM, Bytes(8, 0xEE)},
      {"length 2", {2, 9, 9}, 8, DR_BAD_PARAM, Bytes(8, 0xEE)},
      {"length 4 copies nothing", ReplyBytes(0x1234), 8, 0x1234, Bytes(8, 0xEE)},
      {"full payload", ReplyBytes(DR_OK, eight), 8, DR_OK, eight},
      {"short payload keeps the rest",
       ReplyBytes(DR_OK, {1, 2, 3}),
       8,
       DR_OK,
       {1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"long payload is cut", ReplyBytes(DR_OK, Bytes(128, 7)), 4, DR_OK, {7, 7, 7, 7, 0xEE}},
      {"a failing result still copies", ReplyBytes(DR_FAILED, eight), 8, DR_FAILED, eight},
      {"negative result", ReplyBytes(-5), 4, -5, Bytes(4, 0xEE)},
  };
  auto server = QueuedServer();
  for (const auto& c : cases) replies_.Push({c.reply});
  ASSERT_EQ(client_.Connect(EntryFor(*server)), DR_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the cut case the record is one byte longer than the capacity, so the last 0xEE shows
    // nothing was written past the span.
    Bytes record(c.after.size(), 0xEE);
    EXPECT_EQ(client_.LinkRequest(link::OP_GET_SIGNAL, 1000, {},
                                  std::span<std::uint8_t>(record.data(), c.capacity)),
              c.result);
    EXPECT_EQ(record, c.after);
  }
}

TEST_F(LinkClientTest, TheFrameCarriesOpcodeAndPayload) {
  auto server = QueuedServer();
  ASSERT_EQ(client_.Connect(EntryFor(*server)), DR_OK);
  const Bytes pid = {2, 0, 0x00, 0x20};  // add PID 8192
  EXPECT_EQ(client_.LinkRequest(link::OP_SET_PID_FILTER, 1000, pid, {}), DR_OK);
  EXPECT_EQ(client_.LinkRequest(link::OP_QUERY_0F, 1000, {}, {}), DR_OK);
  EXPECT_EQ(server->Frames(),
            (std::vector<SeenFrame>{{link::OP_SET_PID_FILTER, pid}, {link::OP_QUERY_0F, {}}}));
  // Read as 6 bytes for the frame with the 4-byte payload plus 2 for the empty query frame.
  EXPECT_EQ(server->CommandBytes(), 6u + 2u);
}

TEST_F(LinkClientTest, ALateReplyIsDiscardedByTheNextRequest) {
  auto server = QueuedServer();
  // The first reply is delayed 300 ms, longer than the 100 ms the first request waits.
  replies_.Push({ReplyBytes(0x77, {0xBA, 0xD0, 0xBA, 0xD0}), 300ms});
  replies_.Push({ReplyBytes(0x55, {1, 2, 3, 4})});
  ASSERT_EQ(client_.Connect(EntryFor(*server)), DR_OK);
  Bytes value(4, 0);
  EXPECT_EQ(client_.LinkRequest(link::OP_QUERY_0D, 100, {}, value), DR_LINK_ERROR);
  // A timed-out request leaves the caller's buffer as it was.
  EXPECT_EQ(value, Bytes(4, 0));
  // The late reply is now waiting on the command link.
  ASSERT_TRUE(dvb::testing::Eventually([&] { return client_.CommandBytesWaiting() >= 9; }, 5s));
  EXPECT_EQ(client_.LinkRequest(link::OP_QUERY_0D, 1000, {}, value), 0x55);
  EXPECT_EQ(value, (Bytes{1, 2, 3, 4}));
}

TEST_F(LinkClientTest, AReplyCutShortTimesOut) {
  auto server = QueuedServer();
  replies_.Push({Bytes{12, 0, 0, 0, 0, 1, 2}});  // promises 12 bytes, sends 6
  ASSERT_EQ(client_.Connect(EntryFor(*server)), DR_OK);
  Bytes signal(8, 0xEE);
  EXPECT_EQ(client_.LinkRequest(link::OP_GET_SIGNAL, 100, {}, signal), DR_LINK_ERROR);
  EXPECT_EQ(signal, Bytes(8, 0xEE));
  // The link stays usable: the next request purges the leftovers.
  EXPECT_EQ(client_.LinkRequest(link::OP_GET_SIGNAL, 1000, {}, signal), DR_OK);
}

TEST_F(LinkClientTest, RequestsWithoutALinkAnswerLinkErrorAtOnce) {
  Bytes value(4, 0xEE);
  // No connection yet: the request fails at once.
  EXPECT_EQ(client_.LinkRequest(link::OP_QUERY_0D, 5000, {}, value), DR_LINK_ERROR);
  auto server = QueuedServer();
  ASSERT_EQ(client_.Connect(EntryFor(*server)), DR_OK);
  EXPECT_EQ(client_.Disconnect(), DR_OK);
  EXPECT_TRUE(server->WaitCommandClosedByClient(2s));
  EXPECT_TRUE(server->WaitDataClosedByClient(2s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.LinkRequest(link::OP_QUERY_0D, 5000, {}, value), DR_LINK_ERROR);
  // With no link there is no wait; the 5000 ms timeout is not spent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(value, Bytes(4, 0xEE));
  // The failed request did not reconnect: the server saw one command connection and no frames.
  EXPECT_EQ(server->CommandConnections(), 1);
  EXPECT_TRUE(server->Frames().empty());
  EXPECT_EQ(client_.Disconnect(), DR_OK);  // closing twice is fine
}

TEST_F(LinkClientTest, AServerThatWentAwayAnswersLinkError) {
  auto server = QueuedServer();
  ASSERT_EQ(client_.Connect(EntryFor(*server)), DR_OK);
  // Destroying the server drops both links under the client.
  server.reset();
  Bytes value(4, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client_.LinkRequest(link::OP_QUERY_0D, 200, {}, value), DR_LINK_ERROR);
  }
  EXPECT_TRUE(client_.IsLinked());  // only a close ends the link
}

TEST_F(LinkClientTest, DisconnectWaitsForTheRequestInProgress) {
  auto server = QueuedServer();
  replies_.Push({ReplyBytes(0x42), 200ms});
  ASSERT_EQ(client_.Connect(EntryFor(*server)), DR_OK);
  std::int32_t result = -1;
  std::thread request([&] { result = client_.LinkRequest(link::OP_QUERY_0D, 2000, {}, {}); });
  // Disconnect is called only once the server holds the frame, so the request is in flight.
  ASSERT_TRUE(server->WaitFrames(1, 5s));
  client_.Disconnect();
  request.join();
  // The delayed reply still came back, so Disconnect waited for the request instead of cutting it
  // off.
  EXPECT_EQ(result, 0x42);
}

TEST_F(LinkClientTest, RequestsFromManyThreadsGetTheirOwnReplies) {
  Script script;
  // The result echoes the PID of the request.
  script.reply = [](std::uint8_t, const Bytes& payload) {
    // Low byte at index 2 and high byte at index 3, the same order the requests below use to pack
    // the PID; any other payload size answers -1.
    const std::int32_t pid = payload.size() == 4 ? payload[2] | (payload[3] << 8) : -1;
    return ScriptedReply{ReplyBytes(pid)};
  };
  ScriptedServer server(script);
  ASSERT_EQ(client_.Connect(EntryFor(server)), DR_OK);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int pid = t * 100 + i;
        const Bytes request = {2, 0, static_cast<std::uint8_t>(pid),
                               static_cast<std::uint8_t>(pid >> 8)};
        // Any reply handed to the wrong thread's request shows up as a mismatch.
        if (client_.LinkRequest(link::OP_SET_PID_FILTER, 2000, request, {}) != pid) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Four threads times 25 requests: every request reached the server as its own frame.
  EXPECT_EQ(server.Frames().size(), 100u);
}

TEST_F(LinkClientTest, DataLinkPacketsReachTheCallback) {
  ScriptedServer server{Script{}};
  ASSERT_EQ(client_.Connect(EntryFor(server)), DR_OK);
  ASSERT_TRUE(server.WaitDataLinked(2s));
  Bytes stream;
  for (int i = 0; i < 40; ++i) stream = Cat({stream, Packet(i)});
  server.SendData(stream);
  // Waits until the collector holds all 40 packets before disconnecting, so none are lost to the
  // teardown.
  ASSERT_TRUE(PacketCollector::Instance().WaitFor(40, 5s));
  client_.Disconnect();
  EXPECT_TRUE(server.WaitDataClosedByClient(2s));
  const auto got = PacketCollector::Instance().Packets();
  ASSERT_EQ(got.size(), 40u);
  // Each packet arrives whole, unchanged and in the order sent.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], Packet(i));
}

}  // namespace
}  // namespace dvb::remote
