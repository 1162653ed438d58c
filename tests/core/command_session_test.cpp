/*
 * Drives a running server over loopback sockets to check its command link. Linking is a handshake:
 * request, accepted or busy, MSS, then session id. After that, framed commands are answered with
 * one reply each. ServerFixture supplies the ports, a scripted plug-in (control_) that records
 * every call and can be told to fail, write nothing or throw, and a recorder of server events
 * (events_). Tests act through LinkClient, then inspect ServerStatus for the session id, MSS, PID
 * flags, last records and send queue.
 */
#include "server/core/command_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "server/core/plugin_host.h"
#include "server/core/server_control.h"
#include "server/core/server_status.h"
#include "tests/core/server_fixture.h"

namespace dvb::servertest {
namespace {

using link::OP_GET_DEVICE_NAME;
using link::OP_GET_SIGNAL;
using link::OP_QUERY_0D;
using link::OP_QUERY_0F;
using link::OP_SEND_DISEQC;
using link::OP_SET_PID_FILTER;
using link::OP_TUNE;

using CommandSessionTest = ServerFixture;

// Encodes through PutLinkInt, so the bytes are in wire order whatever the host's order is.
std::vector<std::uint8_t> LinkIntBytes(std::int32_t value) {
  std::vector<std::uint8_t> bytes(4);
  link::PutLinkInt(bytes.data(), value);
  return bytes;
}

// Opaque3 is filled with 1, 2, 3 and so on, so a dropped or shifted byte shows up when the
// plug-in's copy is compared with the request bytes.
DvbTuneRequest SampleTune() {
  DvbTuneRequest tune{};
  tune.Frequency = 12'188'000;
  tune.SymbolRate = 27'500;
  tune.Polarity = kPolarityHorizontal;
  tune.LnbSelect = 1;
  for (std::size_t i = 0; i < sizeof tune.Opaque3; ++i) {
    tune.Opaque3[i] = static_cast<std::uint8_t>(i + 1);
  }
  return tune;
}

// 128 bytes zero-padded after the text, the device-name payload that makes a 132-byte reply with
// the result.
std::vector<std::uint8_t> Name(const std::string& text) {
  std::vector<std::uint8_t> name(128, 0);
  std::copy(text.begin(), text.end(), name.begin());
  return name;
}

// The handshake by hand: request integer in, accepted integer out, MSS 1316 in, session id out.
// The id must also be what the server publishes in ServerStatus.
TEST_F(CommandSessionTest, TheRequestBytesOpenALink) {
  LinkClient client;
  ASSERT_TRUE(client.ConnectCommand(commandPort_));
  const std::uint8_t request[] = {0x4C, 0x52, 0x51, 0x00};
  ASSERT_TRUE(client.SendBytes(request));
  std::uint8_t accepted[4] = {};
  ASSERT_EQ(client.command.RecvBuffer(accepted, 4, 3000), 4);
  EXPECT_EQ(std::vector<std::uint8_t>(accepted, accepted + 4),
            (std::vector<std::uint8_t>{0x00, 0x00, 0xAD, 0x00}));
  ASSERT_TRUE(client.command.SendInteger(1316));
  const std::int32_t id = client.command.RecvInteger(3000);
  EXPECT_EQ(static_cast<std::uint32_t>(id) & 0xFF000000u, 0x40000000u);
  EXPECT_EQ(static_cast<std::uint32_t>(id) & 0x00FFFFFFu,
            static_cast<std::uint32_t>(id) & 0xFFFFFFu);
  EXPECT_EQ(ServerStatus().SessionId.load(), id);

  // The MSS and client address are only checked after the linked event, so the test waits for that
  // event first.
  ASSERT_TRUE(events_.WaitFor(EV_CLIENT_LINKED));
  EXPECT_EQ(ServerStatus().Mss.load(), 1316);
  EXPECT_EQ(ServerStatus().ClientAddress(), "127.0.0.1");
  EXPECT_FALSE(events_.Entries()[0].posted);
}

// Each case is a first integer other than the request, or silence. The server must close without
// sending a byte and leave no session id, event or plug-in call behind.
TEST_F(CommandSessionTest, AnyOtherFirstIntegerIsRefusedByClosing) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"big-endian", {0x00, 0x51, 0x52, 0x4C}},
      {"words swapped", {0x51, 0x00, 0x4C, 0x52}},
      {"bytes of each word swapped", {0x52, 0x4C, 0x00, 0x51}},
      {"LINK_ACCEPTED", LinkIntBytes(link::LINK_ACCEPTED)},
      {"nothing within a second", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkClient client;
    ASSERT_TRUE(client.ConnectCommand(commandPort_));
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.SendBytes(c.bytes));
    }
    // Closed without a single byte of reply.
    client.command.RecvByte(3000);
    EXPECT_EQ(client.command.LastError(), SocketError::kClosed);
  }
  EXPECT_EQ(ServerStatus().SessionId.load(), 0);
  EXPECT_TRUE(events_.Codes().empty());
  EXPECT_TRUE(control_->Calls().empty());
}

// The client sends the request but never an MSS. The session still starts, records MSS 0 and
// serves commands.
TEST_F(CommandSessionTest, NoMssWithinASecondStartsTheSessionWithMssZero) {
  LinkClient client;
  ASSERT_TRUE(client.ConnectCommand(commandPort_));
  ASSERT_TRUE(client.command.SendInteger(link::LINK_REQUEST));
  ASSERT_EQ(client.command.RecvInteger(3000), link::LINK_ACCEPTED);
  const std::int32_t id = client.command.RecvInteger(3000);
  EXPECT_NE(id, 0);
  EXPECT_EQ(ServerStatus().SessionId.load(), id);
  EXPECT_EQ(ServerStatus().Mss.load(), 0);
  EXPECT_TRUE(events_.WaitFor(EV_CLIENT_LINKED));
  // The session serves commands as usual.
  EXPECT_EQ(client.Request(OP_QUERY_0D).result, DR_OK);
}

// A second request while a session is linked gets LINK_BUSY and is then closed. The first session
// keeps its id and serves commands. The event list shows that the refused attempt raised no event
// of its own.
TEST_F(CommandSessionTest, ASecondClientIsBusyWhileOneIsLinked) {
  LinkClient first;
  ASSERT_TRUE(first.Link(commandPort_));
  const std::int32_t id = first.SessionId();

  LinkClient second;
  ASSERT_TRUE(second.ConnectCommand(commandPort_));
  ASSERT_TRUE(second.command.SendInteger(link::LINK_REQUEST));
  EXPECT_EQ(second.command.RecvInteger(3000), link::LINK_BUSY);
  EXPECT_TRUE(ClosedByPeer(second.command));

  EXPECT_EQ(ServerStatus().SessionId.load(), id);
  const Reply reply = first.Request(OP_GET_SIGNAL);
  EXPECT_TRUE(reply.received);
  EXPECT_EQ(reply.result, DR_OK);
  ASSERT_TRUE(events_.WaitFor(EV_SIGNAL_READ));
  EXPECT_EQ(events_.Codes(), (std::vector<int>{EV_CLIENT_LINKED, EV_SIGNAL_READ}));
}

// Two threads race to link. A link counts as accepted only when the id that follows is nonzero. A
// connect or send failure, or any other answer, lands in other, which must stay 0.
TEST_F(CommandSessionTest, OfTwoClientsAtOnceExactlyOneIsAccepted) {
  std::atomic<int> accepted{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  LinkClient clients[2];
  std::vector<std::thread> threads;
  for (LinkClient& client : clients) {
    threads.emplace_back([&, this] {
      if (!client.ConnectCommand(commandPort_) || !client.command.SendInteger(link::LINK_REQUEST)) {
        ++other;
        return;
      }
      const std::int32_t answer = client.command.RecvInteger(3000);
      if (answer == link::LINK_ACCEPTED && client.command.SendInteger(1460) &&
          client.command.RecvInteger(3000) != 0) {
        ++accepted;
      } else if (answer == link::LINK_BUSY && ClosedByPeer(client.command)) {
        ++busy;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(busy.load(), 1);
  EXPECT_EQ(other.load(), 0);
}

// Every opcode answers with the reply length and payload of the protocol, whether the plug-in
// succeeds or fails, and hands the plug-in the request's bytes.
TEST_F(CommandSessionTest, EveryOpcodeAnswersWithItsReply) {
  const DvbTuneRequest tune = SampleTune();
  const DvbDiseqcCommand diseqc{4, {0xE0, 0x10, 0x38, 0xF0, 0, 0, 0}};
  const struct {
    std::uint8_t opcode;
    std::uint32_t command;
    std::vector<std::uint8_t> request;
    int replyLength;
    std::vector<std::uint8_t> replyPayload;  // with the plug-in's defaults
  } cases[] = {
      {OP_TUNE, DC_TUNE, Bytes(tune), 4, {}},
      {OP_GET_SIGNAL, DC_GET_SIGNAL, {}, 12, {80, 0, 90, 0, 1, 2, 3, 4}},
      {OP_SEND_DISEQC, DC_SEND_DISEQC, Bytes(diseqc), 4, {}},
      {OP_SET_PID_FILTER, DC_SET_PID_FILTER, PidRequest(kPidActionAdd, 0x123), 4, {}},
      {OP_QUERY_0D, DC_QUERY_0D, {}, 8, {0x0D, 0x0D, 0x0D, 0x0D}},
      {OP_QUERY_0F, DC_QUERY_0F, {}, 8, {0x0F, 0x0F, 0x0F, 0x0F}},
      {OP_GET_DEVICE_NAME, DC_GET_DEVICE_NAME, {}, 132, Name("Test Device test-s")},
  };
  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  for (const std::int32_t scripted : {static_cast<std::int32_t>(DR_OK), 9}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("opcode " + std::to_string(c.opcode) + ", plug-in result " +
                   std::to_string(scripted));
      control_->ClearCalls();
      // SetResult is left in place after the first 9, which is harmless because the second pass
      // scripts every command anyway.
      if (scripted != DR_OK) control_->SetResult(c.command, scripted);
      const Reply reply = client.Request(c.opcode, c.request);
      ASSERT_TRUE(reply.received);
      EXPECT_EQ(reply.length, c.replyLength);
      EXPECT_EQ(reply.result, scripted);
      // The reply length is 4 result bytes plus the payload, so the payload is always replyLength
      // - 4 bytes, e.g. 132 - 4 = 128 for the device name.
      EXPECT_EQ(reply.payload.size(), static_cast<std::size_t>(c.replyLength - 4));
      if (scripted == DR_OK) {
        EXPECT_EQ(reply.payload, c.replyPayload);
      }
      const auto calls = CallsOf(c.command);
      ASSERT_EQ(calls.size(), 1u);
      // The plug-in is called from a server thread, never from the test's own thread.
      EXPECT_NE(calls[0].thread, std::this_thread::get_id());
      if (!c.request.empty()) {
        EXPECT_EQ(calls[0].bytes, c.request);
      }
    }
  }
}

// All frames go out in one send. Checked opcodes with the wrong size and out-of-range PIDs get
// DR_BAD_PARAM. Unknown opcodes get DR_UNSUPPORTED. Unchecked opcodes ignore extra payload. Each
// reply must arrive in frame order.
TEST_F(CommandSessionTest, MalformedFramesGetTheirErrorReplyAndTheStreamStaysAligned) {
  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  std::vector<std::uint8_t> stream;
  const auto frame = [&](std::uint8_t length, std::uint8_t opcode, std::size_t payload) {
    stream.push_back(length);
    stream.push_back(opcode);
    for (std::size_t i = 0; i < payload; ++i) stream.push_back(static_cast<std::uint8_t>(0xA0 + i));
  };
  stream.push_back(0);         // a length of 0: skipped, no reply
  frame(76, OP_TUNE, 75);      // one byte short
  frame(78, OP_TUNE, 77);      // one byte long
  frame(4, OP_GET_SIGNAL, 3);  // extra payload: answered normally
  frame(1, 16, 0);             // unknown opcodes
  frame(1, 24, 0);
  frame(9, 255, 8);
  // PidRequest builds the 4-byte request, so the frame's length byte is 1 + 4 = 5.
  const std::vector<std::uint8_t> tooHigh = PidRequest(kPidActionAdd, 8193);
  stream.push_back(5);  // PID above 8192
  stream.push_back(OP_SET_PID_FILTER);
  stream.insert(stream.end(), tooHigh.begin(), tooHigh.end());
  frame(4, OP_SET_PID_FILTER, 3);  // short PID request
  frame(10, OP_SEND_DISEQC, 9);    // long DiSEqC command
  frame(255, OP_QUERY_0D, 254);    // the longest frame, payload ignored
  ASSERT_TRUE(client.SendBytes(stream));

  const struct {
    int length;
    std::int32_t result;
  } expected[] = {{4, DR_BAD_PARAM},   {4, DR_BAD_PARAM},   {12, DR_OK},       {4, DR_UNSUPPORTED},
                  {4, DR_UNSUPPORTED}, {4, DR_UNSUPPORTED}, {4, DR_BAD_PARAM}, {4, DR_BAD_PARAM},
                  {4, DR_BAD_PARAM},   {8, DR_OK}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("reply " + std::to_string(i));
    const Reply reply = client.ReadReply();
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.length, expected[i].length);
    EXPECT_EQ(reply.result, expected[i].result);
  }
  // Exactly one reply per frame: nothing more is waiting.
  EXPECT_EQ(client.Request(OP_QUERY_0F).length, 8);

  // Only the well-formed frames reach the plug-in: GET_SIGNAL with its extra bytes, the long
  // QUERY_0D, and this last QUERY_0F.
  EXPECT_EQ(control_->Commands(),
            (std::vector<std::uint32_t>{DC_GET_SIGNAL, DC_QUERY_0D, DC_QUERY_0F}));
  EXPECT_EQ(events_.Codes(), (std::vector<int>{EV_CLIENT_LINKED, EV_SIGNAL_READ}));
  // The rejected PID requests set no flag; slot 8192 is the last one a valid PID can reach.
  EXPECT_EQ(ServerStatus().PidFlags[8192].load(), 0);
}

// Frames of every length with random opcodes and payloads: each one gets exactly one reply of
// the length its opcode and payload call for, and nothing is read or written past a buffer.
TEST_F(CommandSessionTest, RandomFramesAreEachAnsweredOnce) {
  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  std::mt19937 random(20240501);
  std::vector<std::uint8_t> stream;
  std::vector<int> lengths;  // expected reply length byte per frame
  for (int i = 0; i < 400; ++i) {
    // A length of 0 is a skipped byte with no opcode and no reply, so no expected length is
    // recorded for it.
    const auto length = static_cast<std::uint8_t>(random() % 256);
    stream.push_back(length);
    if (length == 0) continue;
    // Half the opcodes are drawn from 15 to 24, so the known range 17 to 23 and its neighbours
    // come up often.
    const auto opcode =
        static_cast<std::uint8_t>(random() % 2 ? 15 + random() % 10 : random() % 256);
    stream.push_back(opcode);
    for (int j = 1; j < length; ++j) stream.push_back(static_cast<std::uint8_t>(random()));
    const link::OpcodeInfo* info = link::FindOpcode(opcode);
    // The reply is result-only (4) unless the opcode is known and its payload size is either
    // unchecked or exact. Then it is 4 plus the reply size. For example, a QUERY_0D of any length
    // expects 8.
    int reply = 4;
    if (info != nullptr && (!info->checked || info->requestSize == length - 1u)) {
      // For a checked SET_PID_FILTER the last two bytes sent are the PID, low byte first. Bytes
      // 0x01, 0x20 give 0x2001 = 8193, which the server refuses, so the reply stays 4.
      const bool pidTooHigh =
          opcode == OP_SET_PID_FILTER && (stream[stream.size() - 2] | stream.back() << 8) > 8192;
      if (!pidTooHigh) reply = 4 + static_cast<int>(info->replySize);
    }
    lengths.push_back(reply);
  }
  ASSERT_TRUE(client.SendBytes(stream));
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const Reply reply = client.ReadReply();
    ASSERT_TRUE(reply.received) << "reply " << i;
    ASSERT_EQ(reply.length, lengths[i]) << "reply " << i;
  }
  // A final known request confirms the stream is still aligned after the 400 random frames.
  EXPECT_EQ(client.Request(OP_QUERY_0D).length, 8);
}

// A flag follows the plug-in's answer. add and remove change the flag only on DR_OK. An action the
// server does not know (3) is still forwarded but changes no flag. PIDs above 8192 are refused
// with DR_BAD_PARAM before any call.
TEST_F(CommandSessionTest, PidFlagsChangeOnlyWhenThePlugInAgrees) {
  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  auto& flags = ServerStatus().PidFlags;
  const auto set = [&](std::uint16_t action, std::uint16_t pid) {
    return client.Request(OP_SET_PID_FILTER, PidRequest(action, pid)).result;
  };

  EXPECT_EQ(set(kPidActionAdd, 256), DR_OK);
  EXPECT_EQ(flags[256].load(), 1);

  control_->SetResult(DC_SET_PID_FILTER, DR_FAILED);
  EXPECT_EQ(set(kPidActionAdd, 300), DR_FAILED);
  EXPECT_EQ(flags[300].load(), 0);
  EXPECT_EQ(set(kPidActionRemove, 256), DR_FAILED);
  EXPECT_EQ(flags[256].load(), 1);

  control_->SetResult(DC_SET_PID_FILTER, DR_OK);
  control_->ClearCalls();
  EXPECT_EQ(set(3, 256), DR_OK);  // forwarded, but no action of the server's own
  EXPECT_EQ(flags[256].load(), 1);
  EXPECT_EQ(set(3, 257), DR_OK);
  EXPECT_EQ(flags[257].load(), 0);
  ASSERT_EQ(CallsOf(DC_SET_PID_FILTER).size(), 2u);
  EXPECT_EQ(CallsOf(DC_SET_PID_FILTER)[0].bytes, PidRequest(3, 256));

  EXPECT_EQ(set(kPidActionRemove, 256), DR_OK);
  EXPECT_EQ(flags[256].load(), 0);

  // 8192 is "all PIDs" and accepted; 8193 never reaches the plug-in.
  EXPECT_EQ(set(kPidActionAdd, 8192), DR_OK);
  EXPECT_EQ(flags[8192].load(), 1);
  control_->ClearCalls();
  EXPECT_EQ(set(kPidActionAdd, 8193), DR_BAD_PARAM);
  EXPECT_EQ(set(kPidActionAdd, 0xFFFF), DR_BAD_PARAM);
  EXPECT_TRUE(control_->Calls().empty());
}

// QUERY_0D and QUERY_0F share one 4-byte buffer that lives for the session. A plug-in that writes
// nothing therefore returns 0 on the session's first query, and afterwards whatever the last query
// left, here 0x0F0F0F0F.
TEST_F(CommandSessionTest, TheQueryValueIsSharedAndKeptFromTheLastQuery) {
  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  const auto value = [](const Reply& reply) {
    std::uint32_t v = 0;
    if (reply.payload.size() == 4) std::memcpy(&v, reply.payload.data(), 4);
    return v;
  };
  control_->SetWriteNothing(DC_QUERY_0D);
  control_->SetResult(DC_QUERY_0D, DR_FAILED);
  Reply reply = client.Request(OP_QUERY_0D);
  EXPECT_EQ(reply.result, DR_FAILED);
  EXPECT_EQ(value(reply), 0u);  // the session's first query

  control_->Reset();
  EXPECT_EQ(value(client.Request(OP_QUERY_0F)), 0x0F0F0F0Fu);
  control_->SetWriteNothing(DC_QUERY_0D);
  control_->SetResult(DC_QUERY_0D, DR_FAILED);
  control_->ClearCalls();
  reply = client.Request(OP_QUERY_0D);
  EXPECT_EQ(reply.result, DR_FAILED);
  EXPECT_EQ(value(reply), 0x0F0F0F0Fu);
  // The plug-in got the same buffer, holding the previous value.
  ASSERT_EQ(CallsOf(DC_QUERY_0D).size(), 1u);
  EXPECT_EQ(CallsOf(DC_QUERY_0D)[0].bytes, (std::vector<std::uint8_t>{15, 15, 15, 15}));
}

// Unlike the query buffer, the name buffer is zeroed before each call. A failing plug-in that
// writes nothing yields 128 zeros, not the previous name.
TEST_F(CommandSessionTest, TheNameBufferIsClearedBeforeEachCall) {
  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  EXPECT_EQ(client.Request(OP_GET_DEVICE_NAME).payload, Name("Test Device test-s"));

  control_->SetWriteNothing(DC_GET_DEVICE_NAME);
  control_->SetResult(DC_GET_DEVICE_NAME, DR_FAILED);
  control_->ClearCalls();
  const Reply reply = client.Request(OP_GET_DEVICE_NAME);
  EXPECT_EQ(reply.length, 132);
  EXPECT_EQ(reply.result, DR_FAILED);
  EXPECT_EQ(reply.payload, std::vector<std::uint8_t>(128, 0));
  ASSERT_EQ(CallsOf(DC_GET_DEVICE_NAME).size(), 1u);
  EXPECT_EQ(CallsOf(DC_GET_DEVICE_NAME)[0].bytes, std::vector<std::uint8_t>(128, 0));
}

// The event of a command comes after its reply (the handler below blocks until the client has
// the reply in hand), and the record it announces is already in place.
TEST_F(CommandSessionTest, EventsFollowTheReplyWithTheirRecordSet) {
  const DvbTuneRequest tune = SampleTune();
  const DvbDiseqcCommand diseqc{2, {}};
  const struct {
    std::uint8_t opcode;
    std::vector<std::uint8_t> request;
    int event;
  } cases[] = {
      {OP_TUNE, Bytes(tune), EV_TUNED},
      {OP_GET_SIGNAL, {}, EV_SIGNAL_READ},
      {OP_SEND_DISEQC, Bytes(diseqc), EV_DISEQC_SENT},
  };

  // The handler runs on the server's event path and blocks there until the test marks the reply as
  // received.
  std::mutex lock;
  std::condition_variable replied;
  bool replyInHand = false;  // guarded by lock
  std::atomic<bool> eventAfterReply{false};
  std::vector<std::uint8_t> recordAtEvent;  // written by the handler before it returns
  std::int32_t queuedAtEvent = -1;
  // Touches the test's locals only for the three command events, which all happen while they
  // live.
  events_.onHandle = [&](int code) {
    if (code != EV_TUNED && code != EV_SIGNAL_READ && code != EV_DISEQC_SENT) return;
    const ServerStatusRecord& status = ServerStatus();
    if (code == EV_TUNED) recordAtEvent = Bytes(status.LastTuneRequest());
    if (code == EV_SIGNAL_READ) recordAtEvent = Bytes(status.LastSignal());
    if (code == EV_DISEQC_SENT) recordAtEvent = Bytes(status.LastDiseqc());
    queuedAtEvent = QueuedBytes();
    std::unique_lock guard(lock);
    // wait_for with a predicate returns false if 3 s pass without the reply, so the check fails
    // instead of hanging the server.
    eventAfterReply = replied.wait_for(guard, 3s, [&] { return replyInHand; });
  };

  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  ASSERT_TRUE(events_.WaitFor(EV_CLIENT_LINKED));
  // The tune is made to fail, to show that its record and the emptied queue do not depend on
  // success.
  control_->SetResult(DC_TUNE, DR_FAILED);
  for (const auto& c : cases) {
    SCOPED_TRACE("opcode " + std::to_string(c.opcode));
    {
      std::lock_guard guard(lock);
      replyInHand = false;
    }
    eventAfterReply = false;
    // Stale packets in the queue: a tune must leave it empty.
    const std::vector<std::uint8_t> stale(188 * 3, 0x47);
    ServerStatus().SendQueue.Write(stale.data(), static_cast<std::int32_t>(stale.size()));

    const Reply reply = client.Request(c.opcode, c.request);
    ASSERT_TRUE(reply.received);
    {
      std::lock_guard guard(lock);
      replyInHand = true;
    }
    replied.notify_all();
    ASSERT_TRUE(events_.WaitFor(c.event));
    EXPECT_TRUE(eventAfterReply.load());
    if (c.opcode == OP_TUNE) {
      EXPECT_EQ(reply.result, DR_FAILED);
      EXPECT_EQ(recordAtEvent, c.request);  // kept even though the tune failed
      EXPECT_EQ(queuedAtEvent, 0);
      EXPECT_EQ(QueuedBytes(), 0);
    } else if (c.opcode == OP_GET_SIGNAL) {
      EXPECT_EQ(recordAtEvent, (std::vector<std::uint8_t>{80, 0, 90, 0, 1, 2, 3, 4}));
    } else {
      EXPECT_EQ(recordAtEvent, c.request);
    }
    // Clears the queue so each case starts with the same three stale packets.
    ServerStatus().SendQueue.Clear();
  }
  client.command.Close();
  EXPECT_TRUE(events_.WaitFor(EV_CLIENT_UNLINKED));
}

// On a failed read that writes nothing, the reply still carries the previous signal values, and
// LastSignal keeps Quality 90.
TEST_F(CommandSessionTest, AFailedSignalReadLeavesTheLastRecordAsItStood) {
  LinkClient client;
  ASSERT_TRUE(client.Link(commandPort_));
  ASSERT_EQ(client.Request(OP_GET_SIGNAL).result, DR_OK);
  control_->SetWriteNothing(DC_GET_SIGNAL);
  control_->SetResult(DC_GET_SIGNAL, DR_FAILED);
  const Reply reply = client.Request(OP_GET_SIGNAL);
  EXPECT_EQ(reply.result, DR_FAILED);
  EXPECT_EQ(reply.payload, (std::vector<std::uint8_t>{80, 0, 90, 0, 1, 2, 3, 4}));
  EXPECT_EQ(ServerStatus().LastSignal().Quality, 90);
}

// LinkWithData with MSS 0 ends up at 1460 once the data link opens. Closing the command link must
// then reset the id and MSS, close the data link and let the next client link at once.
TEST_F(CommandSessionTest, ClosingTheCommandLinkEndsTheSessionAndItsDataLink) {
  LinkClient client;
  LinkWithData(client, 0);
  EXPECT_EQ(ServerStatus().Mss.load(), 1460);
  client.command.Close();

  EXPECT_TRUE(events_.WaitFor(EV_CLIENT_UNLINKED));
  EXPECT_EQ(ServerStatus().SessionId.load(), 0);
  EXPECT_EQ(ServerStatus().Mss.load(), 0);
  EXPECT_EQ(ServerStatus().ClientAddress(), "127.0.0.1");  // kept for display
  EXPECT_TRUE(ClosedByPeer(client.data, 2000));
  EXPECT_TRUE(Eventually([] { return RunningCommandSessions() == 0; }));

  // The next client links at once.
  LinkClient next;
  EXPECT_TRUE(next.Link(commandPort_));
}

// A client that links as soon as the last one is gone (SessionId 0) keeps its data link, even
// while the old session is still finishing (its receiver is slow with EV_CLIENT_UNLINKED).
TEST_F(CommandSessionTest, TheEndOfASessionNeverCutsTheNextClientsDataLink) {
  std::atomic<bool> nextStreaming{false};
  // Touches only the atomic, which outlives every session of this test.
  events_.onHandle = [&nextStreaming](int code) {
    if (code == EV_CLIENT_UNLINKED && !nextStreaming.load()) {
      Eventually([&] { return nextStreaming.load(); }, 3s);
    }
  };
  LinkClient first;
  LinkWithData(first);
  first.command.Close();
  ASSERT_TRUE(Eventually([] { return ServerStatus().SessionId.load() == 0; }));

  LinkClient next;
  ASSERT_TRUE(next.Link(commandPort_));
  ASSERT_TRUE(next.OpenData(dataPort_));
  EnablePid(next, 0x100);
  control_->StartEmission({{0x100}, 2000, 0, 0});
  ASSERT_EQ(next.ReadData(188).size(), 188u);
  nextStreaming = true;
  // The held event is released by nextStreaming, and the old session must then be gone while the
  // new one remains.
  ASSERT_TRUE(events_.WaitFor(EV_CLIENT_UNLINKED));
  ASSERT_TRUE(Eventually([] { return RunningCommandSessions() == 1; }));
  // The first session is over; the next client's stream goes on.
  EXPECT_EQ(next.ReadData(20 * 188).size(), 20u * 188);
  EXPECT_EQ(ServerStatus().SessionId.load(), next.SessionId());
  control_->StopEmission();
  next.command.Close();
  // The second EV_CLIENT_UNLINKED of the test is the next client's.
  EXPECT_TRUE(events_.WaitFor(EV_CLIENT_UNLINKED, 2));
}

// The plug-in is told to throw inside GET_SIGNAL. Both links must close, the id and MSS reset,
// exactly one error line be logged and the packet callback be removed. After that, a new client
// works normally.
TEST_F(CommandSessionTest, AFaultInsideThePlugInEndsTheSessionCleanly) {
  LinkClient client;
  LinkWithData(client);
  control_->SetThrow(DC_GET_SIGNAL, true);
  std::uint8_t frame[] = {1, OP_GET_SIGNAL};
  ASSERT_TRUE(client.SendBytes(frame));
  EXPECT_TRUE(ClosedByPeer(client.command));
  EXPECT_TRUE(ClosedByPeer(client.data));
  EXPECT_TRUE(events_.WaitFor(EV_CLIENT_UNLINKED));
  EXPECT_EQ(ServerStatus().SessionId.load(), 0);
  EXPECT_EQ(ServerStatus().Mss.load(), 0);
  EXPECT_EQ(LogSink::Lines(),
            (std::vector<LogLine>{{kLogError, "Session ended by a device fault"}}));
  // The stream was undone as usual.
  EXPECT_TRUE(Eventually([this] { return control_->CurrentPacketCallback() == nullptr; }));

  control_->SetThrow(DC_GET_SIGNAL, false);
  LinkClient next;
  ASSERT_TRUE(next.Link(commandPort_));
  EXPECT_EQ(next.Request(OP_GET_SIGNAL).result, DR_OK);
}

// The WaitFor count is i + 1 because unlinked events accumulate across the loop.
TEST_F(CommandSessionTest, SessionIdsComeFromTheHandshakeOnly) {
  // A session that ends clears the id, and the next one gets a fresh, well-formed id.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    LinkClient client;
    ASSERT_TRUE(client.Link(commandPort_));
    EXPECT_EQ(static_cast<std::uint32_t>(client.SessionId()) >> 24, 0x40u);
    EXPECT_EQ(ServerStatus().SessionId.load(), client.SessionId());
    client.command.Close();
    ASSERT_TRUE(events_.WaitFor(EV_CLIENT_UNLINKED, i + 1));
    EXPECT_EQ(ServerStatus().SessionId.load(), 0);
  }
}

}  // namespace
}  // namespace dvb::servertest
