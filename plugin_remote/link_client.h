// The network plug-in's end of the link: connects the command and data links to one server with
// the handshake, starts the receiving thread, carries one request and reply at a time on the
// command link, and tears both links down again (data link first).
//
// Connect runs without the lock (hosts send nothing else during an open) and publishes the
// finished link under it; every request and the disconnect are serialised by LinkLock, so a
// close waits for a request in progress. Nothing is retried, and a link whose server has gone
// is not noticed until the host closes it: its requests simply answer DR_LINK_ERROR.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "plugin_remote/server_list.h"
#include "plugin_remote/ts_receiver.h"

namespace dvb {
class TcpSocket;
}

namespace dvb::remote {

// Receives the progress and error messages of a connect (level kLogInfo or kLogError).
using LinkLog = std::function<void(const std::string& text, std::int32_t level)>;

class TLinkClient {
 public:
  // Packets of the data link go to resync, which must outlive this object.
  TLinkClient(TTsResync& resync, LinkLog log);
  ~TLinkClient();  // disconnects
  TLinkClient(const TLinkClient&) = delete;
  TLinkClient& operator=(const TLinkClient&) = delete;

  // Links to the server (handshake, data link, receiving thread). DR_OK when linked,
  // DR_LINK_ERROR otherwise, with the reason logged and nothing left open. The caller
  // disconnects an existing link first.
  std::int32_t Connect(const ServerEntry& server);
  // Stops the receiving thread and closes the data link, then the command link. Always DR_OK.
  std::int32_t Disconnect();
  // One exchange: sends the request as a CommandFrame and waits up to timeLimitMs for each of
  // the reply's two reads. The server's result, DR_LINK_ERROR without a link or on any send,
  // receive or time-out failure, DR_BAD_PARAM for a reply too short to hold a result. At most
  // reply.size() payload bytes are copied into reply; bytes that did not arrive keep their value.
  std::int32_t LinkRequest(std::uint8_t opcode, int timeLimitMs,
                           std::span<const std::uint8_t> request, std::span<std::uint8_t> reply);

  bool IsLinked() const;
  // Bytes waiting on the command link that the next request will discard (for tests).
  int CommandBytesWaiting() const;

 private:
  TTsResync& resync_;
  const LinkLog log_;

  mutable std::mutex LinkLock;
  // Destroyed in reverse order: the receiver stops before its socket goes.
  std::unique_ptr<TcpSocket> CommandSocket;        // guarded by LinkLock
  std::unique_ptr<TcpSocket> DataSocket;           // guarded by LinkLock
  std::unique_ptr<TNetDataStreamThread> Receiver;  // guarded by LinkLock
};

}  // namespace dvb::remote
