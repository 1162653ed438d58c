// The reference the server chain is measured against: the same number of bytes copied over a
// plain loopback TCP connection by a minimal sender (a child process, like the server) and a
// minimal receiver (this process, like the viewing application).
#pragma once

#include <cstdint>

namespace dvb::benche2e {

struct CopyResult {
  bool ok = false;
  double seconds = 0;
  double senderCpu = 0;    // CPU seconds of the sending process
  double receiverCpu = 0;  // CPU seconds of this process while it received
  std::uint64_t bytes = 0;
};

// Sends bytes in writes of writeSize bytes from a child process (this program run with
// --tcp-sender) and receives them here in reads of up to 64 KiB.
CopyResult CopyOverLoopback(const char* self, std::uint64_t bytes, int writeSize);

// The child's side: connects to 127.0.0.1:port and sends bytes in writes of writeSize.
int RunTcpSender(int port, std::uint64_t bytes, int writeSize);

}  // namespace dvb::benche2e
