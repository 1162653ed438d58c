/*
 * Runs a scripted test server. The constructor fills in a default reply, binds both loopback
 * listeners to system-chosen ports and starts one thread per listener. The command thread plays
 * the handshake the script selects, then feeds received bytes to a frame reader. It records each
 * complete frame under the mutex and sends the script's reply. The data thread sends whatever
 * SendData queued and watches for the client to close. The destructor sets stop_ and joins both
 * threads; their loops poll in steps of kPollMs, so each of them sees the flag.
 */
#include "tests/remote/scripted_server.h"

#include <string>

#include "contract/link_protocol.h"

namespace dvb::testing {
namespace {

using namespace std::chrono_literals;
// Poll interval for every wait in the loops. It bounds how long a thread takes to notice stop_
// once the destructor sets it.
constexpr int kPollMs = 5;

}  // namespace

// The buffer is sized for the header plus the payload, then cut to the length the encoder returns,
// so it holds exactly one encoded frame.
Bytes ReplyBytes(std::int32_t result, const Bytes& payload) {
  Bytes out(link::kReplyHeader + payload.size());
  out.resize(link::EncodeReplyFrame(out.data(), result, payload));
  return out;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  if (!script_.reply) {
    // Default reply: an opcode the link table does not know gets DR_UNSUPPORTED with no payload. A
    // known opcode gets DR_OK with a payload of exactly its reply size, every byte 0xA5.
    script_.reply = [](std::uint8_t opcode, const Bytes&) {
      const link::OpcodeInfo* op = link::FindOpcode(opcode);
      if (op == nullptr) return ScriptedReply{ReplyBytes(DR_UNSUPPORTED)};
      return ScriptedReply{ReplyBytes(DR_OK, Bytes(op->replySize, 0xA5))};
    };
  }
  // Port "0" lets the system pick a free port. commandPort_ keeps its initial 0 unless both Bind
  // and Listen succeed.
  if (commandListener_.Bind("127.0.0.1", "0") && commandListener_.Listen()) {
    commandPort_ = commandListener_.LocalPort();
  }
  // The data port is bound even when the script wants no data listener, so DataPort still reports
  // a real port number.
  if (dataListener_.Bind("127.0.0.1", "0")) {
    dataPort_ = dataListener_.LocalPort();
    // A port that was bound and released again refuses connections.
    if (!script_.dataListener || !dataListener_.Listen()) dataListener_.Close();
  }
  // The threads start only after script_ and both listeners are set up, because both loops read
  // them without a lock.
  commandThread_ = std::thread([this] { CommandLoop(); });
  dataThread_ = std::thread([this] { DataLoop(); });
}

ScriptedServer::~ScriptedServer() {
  // Each loop checks stop_ between waits of at most kPollMs, so the joins return soon. A handshake
  // still inside one of its 2000 ms RecvInteger waits can delay the join by up to that long.
  stop_.store(true);
  commandThread_.join();
  dataThread_.join();
}

std::vector<SeenFrame> ScriptedServer::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

bool ScriptedServer::WaitFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Frames().size() >= n; }, timeout);
}

bool ScriptedServer::WaitCommandClosedByClient(std::chrono::milliseconds timeout) const {
  return Eventually([&] { return commandClosedByClient_.load() > 0; }, timeout);
}

bool ScriptedServer::WaitDataLinked(std::chrono::milliseconds timeout) const {
  return Eventually([&] { return dataLinked_.load() > 0; }, timeout);
}

bool ScriptedServer::WaitDataClosedByClient(std::chrono::milliseconds timeout) const {
  return Eventually([&] { return dataClosedByClient_.load() > 0; }, timeout);
}

// Bytes are appended, so several calls made before the data thread's next pass go out together, in
// call order.
void ScriptedServer::SendData(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingData_.insert(pendingData_.end(), bytes.begin(), bytes.end());
}

void ScriptedServer::CommandLoop() {
  // Connections are served one after another on this thread; a second client is accepted only
  // after ServeCommand returns.
  while (!stop_.load() && commandListener_.IsOpen()) {
    if (!commandListener_.CanRead(kPollMs)) continue;
    const int fd = commandListener_.Accept();
    if (fd < 0) continue;
    TcpSocket socket(fd);
    // Counted right after accept, before any handshake, so the count includes connections that
    // kClose or a wrong request ends at once.
    commandConnections_.fetch_add(1);
    ServeCommand(socket);
  }
}

void ScriptedServer::ServeCommand(TcpSocket& socket) {
  // Anything other than LINK_REQUEST within 2000 ms ends the connection without an answer.
  if (socket.RecvInteger(2000) != link::LINK_REQUEST) return;
  switch (script_.greeting) {
    case Script::Greeting::kAccept:
      socket.SendInteger(link::LINK_ACCEPTED);
      break;
    case Script::Greeting::kBusy:
      socket.SendInteger(link::LINK_BUSY);
      break;
    case Script::Greeting::kValue:
      socket.SendInteger(script_.greetingValue);
      break;
    case Script::Greeting::kClose:
      return;
  }
  // Only an accepted link reads the MSS and sends a session id. kBusy and kValue go straight on to
  // serving frames after their answer.
  if (script_.greeting == Script::Greeting::kAccept) {
    mss_.store(socket.RecvInteger(2000));
    // A sessionId of 0 returns right after reading the MSS, so the client sees the link end
    // instead of getting an id.
    if (script_.sessionId == 0) return;
    socket.SendInteger(script_.sessionId);
  }
  // Serve frames until the client closes the link (or the test ends).
  link::FrameReader reader;
  while (!stop_.load()) {
    // Each byte is awaited for at most kPollMs so that stop_ is checked between bytes. A timeout
    // only loops again; any other error counts as the client closing.
    const std::uint8_t byte = socket.RecvByte(kPollMs);
    if (socket.LastError() == SocketError::kTimedOut) continue;
    if (socket.LastError() != SocketError::kNone) {
      commandClosedByClient_.fetch_add(1);
      return;
    }
    commandBytes_.fetch_add(1);
    // Feed returns true only for the byte that completes a frame; the reader then exposes that
    // frame's opcode and payload.
    if (!reader.Feed(byte)) continue;
    const Bytes payload(reader.Payload().begin(), reader.Payload().end());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The frame is recorded before the reply is built and sent, so a test that waits for the
      // frame can still see the reply in flight.
      frames_.push_back({reader.Opcode(), payload});
    }
    const ScriptedReply reply = script_.reply(reader.Opcode(), payload);
    // The delay runs on this thread, so no further bytes are read until it ends.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (!reply.bytes.empty()) {
      socket.SendBuffer(reply.bytes.data(), static_cast<int>(reply.bytes.size()));
    }
  }
}

void ScriptedServer::DataLoop() {
  while (!stop_.load() && dataListener_.IsOpen()) {
    if (!dataListener_.CanRead(kPollMs)) continue;
    const int fd = dataListener_.Accept();
    if (fd < 0) continue;
    TcpSocket socket(fd);
    ServeData(socket);
  }
}

void ScriptedServer::ServeData(TcpSocket& socket) {
  // The first integer the client sends is stored as its data greeting, before anything is sent and
  // before the link is counted as linked.
  dataGreeting_.store(socket.RecvInteger(2000));
  dataLinked_.fetch_add(1);
  while (!stop_.load()) {
    Bytes out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping under the lock takes every pending byte and leaves pendingData_ empty. Bytes
      // queued after this wait for the next pass.
      out.swap(pendingData_);
    }
    if (!out.empty()) {
      socket.SendBuffer(out.data(), static_cast<int>(out.size()));
      dataSent_.fetch_add(out.size());
    }
    // Nothing is ever read from the data link but its end.
    if (socket.CanRead(kPollMs)) {
      std::uint8_t sink[256];
      // A read of 0 bytes after CanRead reported the socket readable is taken as the client's
      // close. Any bytes actually read are discarded.
      if (socket.RecvAvailable(sink, sizeof sink) == 0) {
        dataClosedByClient_.fetch_add(1);
        return;
      }
    }
  }
}

}  // namespace dvb::testing
