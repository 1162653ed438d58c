// Socket options of both links of a client.
#pragma once

#include "platform/tcp_socket.h"

namespace dvb {

// No send waits for the network: a reply goes out at once, and the data link's last partial
// segment of a batch does not wait for the client's acknowledgement of the one before.
// A client that vanishes without closing (power lost, cable pulled) would hold the tuner for
// ever: the protocol has no keep-alive of its own, so TCP's finds it within about a minute.
inline void PrepareLinkSocket(TcpSocket& socket) {
  socket.SetNoDelay();
  socket.SetKeepAlive(/*idleS=*/30, /*intervalS=*/10, /*count=*/3);
}

}  // namespace dvb
