/*
 * Implements the helpers behind the core server fixture: a log collector fed by the plug-in host's
 * log callback, a recorder for the events the core raises, a link-protocol client on two plain TCP
 * sockets, and the set-up and tear-down around each test. SetUp resets the test plug-in control
 * and the core, configures the test device, opens it with LogSink::Callback and starts both
 * listeners. Only after that does it register the event recorder and clear recorded calls and log
 * lines, so a test sees only what it causes itself. LinkWithData and EnablePid chain the client's
 * handshake, data link and PID request on top of the fixture's ports.
 */
#include "tests/core/server_fixture.h"

#include <thread>

#include "server/core/data_stream.h"
#include "server/core/plugin_host.h"
#include "server/core/server_control.h"

namespace dvb::servertest {
namespace {

using Clock = std::chrono::steady_clock;

// LogSink has only static members, so every sink shares this one list; the callback may run on any
// thread, which is why each access goes through logLock.
std::mutex logLock;
std::vector<LogLine> logLines;  // guarded by logLock

}  // namespace

void PrintTo(const LogLine& line, std::ostream* os) {
  *os << line.level << ":" << line.text;
}

// Only DN_LOG_MESSAGE is recorded, with data read as a DvbLogRecord; every other code is ignored,
// and the callback returns 0 either way.
std::int32_t DVB_CALL LogSink::Callback(std::uint32_t code, void* data) {
  if (code != DN_LOG_MESSAGE) return 0;
  const auto* record = static_cast<const DvbLogRecord*>(data);
  std::lock_guard guard(logLock);
  logLines.push_back({record->Level, record->Text});
  return 0;
}

// Returns a copy taken under the lock, so a test can inspect it while callbacks go on appending.
std::vector<LogLine> LogSink::Lines() {
  std::lock_guard guard(logLock);
  return logLines;
}

void LogSink::Clear() {
  std::lock_guard guard(logLock);
  logLines.clear();
}

// onHandle runs before the entry is recorded, so a WaitFor on this code returns only after the
// handler has finished its work.
void EventRecorder::HandleServerEvent(int code) {
  if (onHandle) onHandle(code);
  Record(code, false);
}

void EventRecorder::PostServerEvent(int code) {
  Record(code, true);
}

void EventRecorder::Record(int code, bool posted) {
  {
    std::lock_guard guard(lock_);
    entries_.push_back({code, posted});
  }
  // Notifying after the lock is released means woken waiters can take it at once.
  arrived_.notify_all();
}

std::vector<EventRecorder::Entry> EventRecorder::Entries() {
  std::lock_guard guard(lock_);
  return entries_;
}

std::vector<int> EventRecorder::Codes() {
  std::lock_guard guard(lock_);
  std::vector<int> codes;
  for (const Entry& e : entries_) codes.push_back(e.code);
  return codes;
}

// The predicate counts every matching entry recorded so far, including those from before the call,
// so count is a total: with two entries already present, WaitFor(code, 2) returns true at once.
// False means the limit ran out first.
bool EventRecorder::WaitFor(int code, int count, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, limit, [&] {
    int n = 0;
    for (const Entry& e : entries_) n += e.code == code ? 1 : 0;
    return n >= count;
  });
}

void EventRecorder::Clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

bool LinkClient::ConnectCommand(int port) {
  return command.Connect("127.0.0.1", std::to_string(port), 2000);
}

// Each step must succeed in order; a SessionId of 0 counts as refusal, although sessionId_ still
// keeps it.
bool LinkClient::Link(int port, std::int32_t mss) {
  if (!ConnectCommand(port) || !command.SendInteger(link::LINK_REQUEST)) return false;
  if (command.RecvInteger(3000) != link::LINK_ACCEPTED) return false;
  if (!command.SendInteger(mss)) return false;
  sessionId_ = command.RecvInteger(3000);
  return sessionId_ != 0;
}

bool LinkClient::SendBytes(std::span<const std::uint8_t> bytes) {
  return command.SendBuffer(bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

Reply LinkClient::Request(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::uint8_t frame[link::kMaxCommandFrame];
  const std::size_t size = link::EncodeCommandFrame(frame, opcode, payload);
  // A failed send yields a default Reply, with received false and result -1.
  if (!SendBytes({frame, size})) return {};
  return ReadReply();
}

// A ReplyFrame is one length byte followed by that many body bytes. When the body has at least 4
// bytes, the first 4 are the result and the rest the payload: length 6 gives a result and two
// payload bytes. A body shorter than 4 bytes leaves result at -1 with received true. A cut-off
// body keeps the length but not received.
Reply LinkClient::ReadReply(int timeoutMs) {
  Reply reply;
  const std::uint8_t length = command.RecvByte(timeoutMs);
  if (command.LastError() != SocketError::kNone) return reply;
  reply.length = length;
  std::vector<std::uint8_t> body(length);
  if (command.RecvBuffer(body.data(), length, timeoutMs) != length) return reply;
  reply.received = true;
  if (length >= 4) {
    reply.result = link::GetLinkInt(body.data());
    reply.payload.assign(body.begin() + 4, body.end());
  }
  return reply;
}

bool LinkClient::OpenData(int port) {
  return OpenData(port, sessionId_);
}

bool LinkClient::OpenData(int port, std::int32_t id) {
  // The id is the first thing sent on the data link.
  return data.Connect("127.0.0.1", std::to_string(port), 2000) && data.SendInteger(id);
}

std::vector<std::uint8_t> LinkClient::ReadData(int n, int timeoutMs) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
  // The vector is trimmed to the count RecvBuffer reports.
  bytes.resize(static_cast<std::size_t>(data.RecvBuffer(bytes.data(), n, timeoutMs)));
  return bytes;
}

bool ClosedByPeer(TcpSocket& socket, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Bytes that were already on their way do not count as an answer.
  while (Clock::now() < deadline) {
    // Polls in 50 ms receives; timeouts and arriving bytes keep the loop going, while kClosed or
    // kFailed both count as a close.
    socket.RecvByte(50);
    if (socket.LastError() == SocketError::kClosed) return true;
    if (socket.LastError() == SocketError::kFailed) return true;
  }
  return false;
}

// Little-endian, low byte first: action 1 with pid 0x0100 gives the bytes 01 00 00 01.
std::vector<std::uint8_t> PidRequest(std::uint16_t action, std::uint16_t pid) {
  return {static_cast<std::uint8_t>(action), static_cast<std::uint8_t>(action >> 8),
          static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8)};
}

void ResetCore() {
  // The event window is cleared first, so nothing raised while listeners and the device shut down
  // reaches a recorder.
  SetEventWindow(nullptr);
  StopListeners();
  CloseConfiguredDevice();
  ServerStatusRecord& status = ServerStatus();
  status.SessionId.store(0);
  status.Mss.store(0);
  for (auto& flag : status.PidFlags) flag.store(0);
  status.Config = ServerConfig{};
  status.PluginFolder = std::string(DVB_TEST_DEVICES_DIR) + "/";
  status.SendQueue.SetCapacity(kInitialQueueBytes);
  status.SendQueue.Clear();
  status.SetClientAddress("");
  status.SetLastTuneRequest({});
  status.SetLastSignal({});
  status.SetLastDiseqc({});
  ResetTraffic();
  // The log callback is reinstalled and the log cleared on every reset.
  PluginHost().SetHostLogCallback(&LogSink::Callback);
  LogSink::Clear();
}

void ConfigureTestDevice() {
  ServerConfig& config = ServerStatus().Config;
  config.Int_DeviceLIB = "Dev_Test.int";
  config.Int_DeviceIID = "test-s";
  config.Int_DeviceTYP = DT_DVBS;
  config.Srv_BindTo = "127.0.0.1";
  // Port "0" lets the system choose; SetUp reads the real ports only after StartListeners.
  config.Srv_PortCmd = "0";
  config.Srv_PortDat = "0";
}

void ServerFixture::SetUp() {
  control_ = dvbtest::OpenTestControl();
  ASSERT_NE(control_, nullptr);
  control_->Reset();
  ResetCore();
  ConfigureTestDevice();
  ASSERT_TRUE(OpenConfiguredDevice(&LogSink::Callback));
  ASSERT_TRUE(StartListeners());
  commandPort_ = CommandPort();
  dataPort_ = DataPort();
  ASSERT_GT(commandPort_, 0);
  ASSERT_GT(dataPort_, 0);
  // The recorder is registered last, and calls and logs cleared, so the set-up itself leaves no
  // trace in a test.
  SetEventWindow(&events_);
  control_->ClearCalls();
  LogSink::Clear();
}

void ServerFixture::TearDown() {
  // A test's event handler may refer to the test's locals, which are gone by now.
  SetEventWindow(nullptr);
  StopListeners();
  CloseConfiguredDevice();
  control_->Reset();
  ResetCore();
}

void ServerFixture::LinkWithData(LinkClient& client, std::int32_t mss) {
  ASSERT_TRUE(client.Link(commandPort_, mss));
  ASSERT_TRUE(client.OpenData(dataPort_));
  // Waits until the plug-in's current packet callback is OnTsPacket.
  ASSERT_TRUE(Eventually([&] { return PacketCallbackSet(); }));
}

void ServerFixture::EnablePid(LinkClient& client, std::uint16_t pid) {
  const Reply reply = client.Request(link::OP_SET_PID_FILTER, PidRequest(kPidActionAdd, pid));
  ASSERT_TRUE(reply.received);
  ASSERT_EQ(reply.result, DR_OK);
}

std::vector<dvbtest::TestCall> ServerFixture::CallsOf(std::uint32_t command) {
  std::vector<dvbtest::TestCall> calls;
  for (auto& call : control_->Calls()) {
    // Keeps calls in their recorded order, only those of the given command.
    if (call.command == command) calls.push_back(std::move(call));
  }
  return calls;
}

bool ServerFixture::PacketCallbackSet() {
  return control_->CurrentPacketCallback() == &OnTsPacket;
}

}  // namespace dvb::servertest
