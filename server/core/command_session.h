// The command link of one client: the server side of the handshake, then one plug-in call and
// one reply per CommandFrame, until the link ends.
//
// Handshake (under the session lock, so that only one client can be linked):
//   LINK_REQUEST within 1000 ms, else close silently
//   SessionId current  -> LINK_BUSY, close
//   otherwise          -> LINK_ACCEPTED, MSS within 1000 ms (0 when missing), PID flags
//                         cleared, new SessionId
// End (client closed, socket error, listener stopped, or a fault inside a plug-in call):
//   under the session lock SessionId and Mss to 0 and the data listener's connections ended,
//   then EV_CLIENT_UNLINKED.
#pragma once

#include <atomic>
#include <memory>

#include "platform/tcp_socket.h"
#include "server/core/tcp_server.h"

namespace dvb {

// The command listener's connection handler; dataListener is the data listener started
// together with it. Returns when the link is over.
void CommandSession(TTcpSrvThread& thread, TcpSocket& socket,
                    const std::weak_ptr<TTcpServer>& dataListener);

// Command sessions whose handler is running, rejected connections included. Any thread.
int RunningCommandSessions();

}  // namespace dvb
