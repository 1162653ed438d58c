// The data link: the packet callback that filters and queues the device's packets, and the
// sender that drains the send queue onto the linked client's data link.
//
// Sender, per admitted data link:
//   SessionId within 1000 ms, else close silently
//   priority one step up, traffic reset, queue cleared, MSS fixed (1460 when outside
//   188..65535), packet callback on (the PID flags were cleared when the session linked)
//   loop: send a full MSS at once; otherwise at least 188 bytes once 50 ms have passed since
//   the last send; poll every 1 ms; end on a send error, a send of 0 bytes or termination
//   packet callback off, every set PID flag withdrawn from the plug-in in increasing order
//   (8192 included), flags cleared, traffic reset, queue cleared
#pragma once

#include <cstdint>

#include "contract/dvb_plugin.h"
#include "platform/tcp_socket.h"
#include "server/core/tcp_server.h"

// The packet callback handed to the plug-in: counts the packet, applies the PID filter and
// queues it whole or drops it whole. Plug-in's packet thread; never blocks on the network.
extern "C" void DVB_CALL OnTsPacket(const std::uint8_t* packet);

namespace dvb {

// The data listener's connection handler. Returns when the stream is over.
void DataStreamSender(TTcpSrvThread& thread, TcpSocket& socket);

}  // namespace dvb
