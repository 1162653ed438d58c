#include "server/core/command_session.h"

#include <array>
#include <cstring>
#include <random>
#include <span>

#include "contract/link_protocol.h"
#include "server/core/link_socket.h"
#include "server/core/plugin_host.h"
#include "server/core/server_status.h"

namespace dvb {
namespace {

using link::FrameReader;

constexpr int kHandshakeWaitMs = 1000;
constexpr int kByteWaitMs = 100;

std::atomic<int> runningSessions{0};

struct RunningSession {
  RunningSession() { runningSessions.fetch_add(1, std::memory_order_acq_rel); }
  ~RunningSession() { runningSessions.fetch_sub(1, std::memory_order_acq_rel); }
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;
};

// The SessionId is the data link's only guard, so it comes from the system's random source
// rather than from a generator whose seed could be guessed.
std::int32_t NewSessionId() {
  std::random_device source;
  std::uniform_int_distribution<std::uint32_t> pick(0, link::kSessionRandomMax);
  return link::MakeSessionId(pick(source));
}

std::uint16_t Le16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

template <typename Record>
std::span<const std::uint8_t> BytesOf(const Record& record) {
  return {reinterpret_cast<const std::uint8_t*>(&record), sizeof record};
}

// The linked part of one command link: reads frames and answers each with one reply.
class TLinkedSession {
 public:
  TLinkedSession(TTcpSrvThread& thread, TcpSocket& socket) : thread_(thread), socket_(socket) {}

  // Until the client leaves, the socket fails or the thread is asked to end. A fault inside a
  // plug-in call leaves as an exception.
  void Serve() {
    while (!thread_.Terminated()) {
      const std::uint8_t byte = socket_.RecvByte(kByteWaitMs);
      const SocketError error = socket_.LastError();
      if (error == SocketError::kTimedOut) continue;
      if (error != SocketError::kNone) return;
      if (reader_.Feed(byte)) HandleFrame();
    }
  }

 private:
  void HandleFrame();
  void Reply(std::int32_t result, std::span<const std::uint8_t> payload = {}) {
    const std::size_t size = link::EncodeReplyFrame(reply_.data(), result, payload);
    socket_.SendBuffer(reply_.data(), static_cast<int>(size));
  }

  TTcpSrvThread& thread_;
  TcpSocket& socket_;
  FrameReader reader_;
  // Out-value of both queries, kept from one query to the next.
  std::array<std::uint8_t, 4> queryValue_{};
  // Out-buffer of DC_GET_DEVICE_NAME, zeroed before each call.
  std::array<char, 128> name_{};
  std::array<std::uint8_t, link::kMaxReplyFrame> reply_{};
};

void TLinkedSession::HandleFrame() {
  const std::uint8_t opcode = reader_.Opcode();
  const std::span<std::uint8_t> payload = reader_.MutablePayload();
  const link::OpcodeInfo* const info = link::FindOpcode(opcode);
  if (info == nullptr) return Reply(DR_UNSUPPORTED);
  if (info->checked && payload.size() != info->requestSize) return Reply(DR_BAD_PARAM);

  ServerStatusRecord& status = ServerStatus();
  TPluginHost& host = PluginHost();
  switch (opcode) {
    case link::OP_TUNE: {
      status.SendQueue.Clear();
      DvbTuneRequest request;
      std::memcpy(&request, payload.data(), sizeof request);
      status.SetLastTuneRequest(request);
      const std::int32_t result = host.CallDevice(DC_TUNE, payload.data());
      Reply(result);
      // Packets of the old transponder that arrived during the tune never reach the client.
      status.SendQueue.Clear();
      SendServerEvent(EV_TUNED);
      return;
    }
    case link::OP_GET_SIGNAL: {
      // The plug-in fills a copy of the last record, so a failed read leaves it as it stood.
      DvbSignalInfo signal = status.LastSignal();
      const std::int32_t result = host.CallDevice(DC_GET_SIGNAL, &signal);
      status.SetLastSignal(signal);
      Reply(result, BytesOf(signal));
      SendServerEvent(EV_SIGNAL_READ);
      return;
    }
    case link::OP_SEND_DISEQC: {
      DvbDiseqcCommand command;
      std::memcpy(&command, payload.data(), sizeof command);
      status.SetLastDiseqc(command);
      const std::int32_t result = host.CallDevice(DC_SEND_DISEQC, payload.data());
      Reply(result);
      SendServerEvent(EV_DISEQC_SENT);
      return;
    }
    case link::OP_SET_PID_FILTER: {
      const std::uint16_t action = Le16(payload.data());
      const std::uint16_t pid = Le16(payload.data() + 2);
      if (pid > kPidAll) return Reply(DR_BAD_PARAM);
      const std::int32_t result = host.CallDevice(DC_SET_PID_FILTER, payload.data());
      if (result == DR_OK && (action == kPidActionRemove || action == kPidActionAdd)) {
        status.PidFlags[pid].store(action == kPidActionAdd ? 1 : 0, std::memory_order_relaxed);
      }
      return Reply(result);
    }
    case link::OP_QUERY_0D:
    case link::OP_QUERY_0F: {
      const std::int32_t result = host.CallDevice(info->command, queryValue_.data());
      return Reply(result, queryValue_);
    }
    case link::OP_GET_DEVICE_NAME: {
      name_.fill(0);
      const std::int32_t result = host.CallDevice(DC_GET_DEVICE_NAME, name_.data());
      return Reply(result, {reinterpret_cast<const std::uint8_t*>(name_.data()), name_.size()});
    }
    default:
      return Reply(DR_UNSUPPORTED);
  }
}

// Steps up to the new SessionId; false when the connection was turned away.
bool Handshake(TTcpSrvThread& thread, TcpSocket& socket) {
  if (socket.RecvInteger(kHandshakeWaitMs) != link::LINK_REQUEST) {
    TTcpServer::CloseConnection(thread);
    return false;
  }
  ServerStatusRecord& status = ServerStatus();
  std::lock_guard guard(status.SessionLock);
  if (status.SessionId.load() != 0) {
    socket.SendInteger(link::LINK_BUSY);
    TTcpServer::CloseConnection(thread);
    return false;
  }
  socket.SendInteger(link::LINK_ACCEPTED);
  status.Mss.store(socket.RecvInteger(kHandshakeWaitMs));
  const std::int32_t id = NewSessionId();
  // A new client starts with an empty filter, before it can set a PID.
  ClearPidFlags();
  status.SessionId.store(id);
  socket.SendInteger(id);
  return true;
}

}  // namespace

void CommandSession(TTcpSrvThread& thread, TcpSocket& socket,
                    const std::weak_ptr<TTcpServer>& dataListener) {
  const RunningSession running;
  PrepareLinkSocket(socket);
  if (!Handshake(thread, socket)) return;

  ServerStatusRecord& status = ServerStatus();
  status.SetClientAddress(socket.PeerAddress());
  try {
    SendServerEvent(EV_CLIENT_LINKED);
    TLinkedSession session(thread, socket);
    session.Serve();
  } catch (...) {
    // A fault inside the plug-in (or the event receiver) ends this session, not the server.
    TTcpServer::CloseConnection(thread);
    PluginHost().HostLog("Session ended by a device fault", kLogError);
  }

  {
    // The data links of this session end before the next client can link: under the session
    // lock a new handshake waits, so that the next client's own data link is never cut here.
    std::lock_guard guard(status.SessionLock);
    status.SessionId.store(0);
    status.Mss.store(0);
    if (const std::shared_ptr<TTcpServer> data = dataListener.lock()) data->StopConnections(100);
  }
  try {
    SendServerEvent(EV_CLIENT_UNLINKED);
  } catch (...) {
    // Nothing is left to undo.
  }
}

int RunningCommandSessions() {
  return runningSessions.load(std::memory_order_acquire);
}

}  // namespace dvb
