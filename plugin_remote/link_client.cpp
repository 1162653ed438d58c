/*
 * Connects in a fixed order: first the command link, then a handshake on it, then the data link,
 * then a receiving thread over the data socket. Only after all of that does it replace, under
 * LinkLock, whatever link was held before. Each request is one framed send, and its reply is read
 * as a length byte followed by that many body bytes. All of this runs under LinkLock, so requests
 * and disconnects never interleave. Every failure leaves the members untouched and answers
 * DR_LINK_ERROR.
 */
#include "plugin_remote/link_client.h"

#include <array>
#include <cstdio>
#include <utility>

#include "contract/link_protocol.h"
#include "platform/tcp_socket.h"

namespace dvb::remote {
namespace {

constexpr int kHandshakeTimeoutMs = 2000;

std::string Hex8(std::int32_t value) {
  char text[9];
  // Gives eight upper-case hex digits of the bit pattern: -1 gives "FFFFFFFF" and 255 gives
  // "000000FF".
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

TLinkClient::TLinkClient(TTsResync& resync, LinkLog log) : resync_(resync), log_(std::move(log)) {}

TLinkClient::~TLinkClient() {
  Disconnect();
}

std::int32_t TLinkClient::Connect(const ServerEntry& server) {
  const std::string commandPort = std::to_string(server.ServerPort);
  const std::string dataPort = std::to_string(server.DataTxPort);
  // Both sockets are closed by their destructors on every failure below.
  auto command = std::make_unique<TcpSocket>();
  auto data = std::make_unique<TcpSocket>();
  // Logs the reason and yields the error code, so each failure path is a single return.
  auto fail = [this](const std::string& message) {
    log_(message, kLogError);
    return static_cast<std::int32_t>(DR_LINK_ERROR);
  };

  log_("Connecting to " + server.ServerAddr + ": " + commandPort, kLogInfo);
  if (!command->Connect(server.ServerAddr, commandPort)) {
    return fail("LinkError (CP=" + commandPort + ")");
  }
  // Requests are single small frames that wait for their reply: never hold one back.
  command->SetNoDelay();

  command->SendInteger(link::LINK_REQUEST);
  // RecvInteger gives 0 when the reply did not arrive whole, which is why 0 is read as a timeout
  // here and below.
  const std::int32_t answer = command->RecvInteger(kHandshakeTimeoutMs);
  if (answer == 0) return fail("Server timeout");
  if (answer == link::LINK_BUSY) return fail("Server is busy");
  if (answer != link::LINK_ACCEPTED) return fail("Invalid server reply 0x" + Hex8(answer));

  // The packet size is sent only after LINK_ACCEPTED, and the reply to it is taken as the session
  // id.
  command->SendInteger(server.OptPktSize);
  const std::int32_t sessionId = command->RecvInteger(kHandshakeTimeoutMs);
  if (sessionId == 0) return fail("Server timeout");

  if (!data->Connect(server.ServerAddr, dataPort)) {
    return fail("Link Error (DP=" + dataPort + ")");
  }
  // The data link's first four bytes are the session id received on the command link.
  data->SendInteger(sessionId);

  // Built before the lock is taken, so only the swap itself holds LinkLock.
  auto receiver = std::make_unique<TNetDataStreamThread>(*data, resync_);
  {
    std::lock_guard<std::mutex> lock(LinkLock);
    // Whatever an earlier link left is released in its own order before the new one is kept.
    if (Receiver) Receiver->StopStream();
    Receiver.reset();
    DataSocket.reset();
    CommandSocket.reset();
    CommandSocket = std::move(command);
    DataSocket = std::move(data);
    Receiver = std::move(receiver);
  }
  log_("Link OK.", kLogInfo);
  return DR_OK;
}

std::int32_t TLinkClient::Disconnect() {
  std::lock_guard<std::mutex> lock(LinkLock);
  if (Receiver) {
    Receiver->StopStream();
    Receiver.reset();
  }
  DataSocket.reset();
  CommandSocket.reset();
  return DR_OK;
}

std::int32_t TLinkClient::LinkRequest(std::uint8_t opcode, int timeLimitMs,
                                      std::span<const std::uint8_t> request,
                                      std::span<std::uint8_t> reply) {
  std::array<std::uint8_t, link::kMaxCommandFrame> frame;
  const std::size_t frameSize = link::EncodeCommandFrame(frame.data(), opcode, request);

  std::lock_guard<std::mutex> lock(LinkLock);
  if (!CommandSocket) return DR_LINK_ERROR;
  TcpSocket& socket = *CommandSocket;
  // The remains of a reply that came after its time limit must not answer this request.
  socket.Purge();
  if (socket.SendBuffer(frame.data(), static_cast<int>(frameSize)) != static_cast<int>(frameSize)) {
    return DR_LINK_ERROR;
  }
  const std::uint8_t length = socket.RecvByte(timeLimitMs);
  // Checked because a length of 0 is also what RecvByte returns on a failure.
  if (socket.LastError() != SocketError::kNone) return DR_LINK_ERROR;
  // 256 bytes hold any length a single byte can give, which is at most 255.
  std::array<std::uint8_t, 256> body{};
  // A length of 0 reads no body and hands an empty body to ParseReplyBody.
  if (length > 0 && socket.RecvBuffer(body.data(), length, timeLimitMs) != length) {
    return DR_LINK_ERROR;
  }
  return link::ParseReplyBody(std::span<const std::uint8_t>(body.data(), length), reply);
}

bool TLinkClient::IsLinked() const {
  std::lock_guard<std::mutex> lock(LinkLock);
  return CommandSocket != nullptr;
}

int TLinkClient::CommandBytesWaiting() const {
  std::lock_guard<std::mutex> lock(LinkLock);
  return CommandSocket ? CommandSocket->WaitingData() : 0;
}

}  // namespace dvb::remote
