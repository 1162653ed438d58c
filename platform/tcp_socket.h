// A blocking IPv4 TCP socket with time-limited, buffered receives.
//
// One thread owns a socket and makes every call on it, except Shutdown, which any thread may
// call to make a receive, send or accept blocked in the owner return at once. The descriptor is
// released by Close or the destructor, on the owner's thread only, so that another thread never
// acts on a number the system has handed out again.
//
// Server:  Bind -> Listen -> (CanRead(100) -> Accept)* -> Close
// Client:  Connect -> SendBuffer / RecvByte / RecvBuffer ... -> Close
// Sends never raise SIGPIPE: a peer that has gone is an error result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvb {

enum class SocketError {
  kNone,
  kTimedOut,  // the time limit passed; the connection is still usable
  kClosed,    // the peer closed the connection, or this socket was shut down or closed
  kFailed,    // any other error (see LastErrorText)
};

class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int acceptedFd) { Adopt(acceptedFd); }
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Takes ownership of a connected descriptor (from Accept).
  void Adopt(int fd);

  // Binds a new listening-capable socket to a dotted IPv4 address (empty = all) and a port
  // given as text ("0" picks a free port, see LocalPort).
  bool Bind(const std::string& address, const std::string& port);
  bool Listen(int backlog = 16);
  // Returns the accepted descriptor, or -1.
  int Accept();

  // Resolves host (a name or a dotted address) and connects within timeoutMs.
  bool Connect(const std::string& host, const std::string& port, int timeoutMs = 5000);

  // Waits until a receive would not block: data is buffered or readable, or the peer closed.
  bool CanRead(int timeoutMs);

  // Sends all of the buffer; returns the count sent (less than length only on an error).
  int SendBuffer(const void* data, int length);
  // Sends a 4-byte little-endian link integer.
  bool SendInteger(std::int32_t value);

  // Receives one byte within timeoutMs; on a timeout or error returns 0 and sets LastError.
  std::uint8_t RecvByte(int timeoutMs);
  // Receives exactly length bytes within timeoutMs in all; returns the count received, which is
  // less than length only on a timeout or error (LastError says which).
  int RecvBuffer(void* data, int length, int timeoutMs);
  // Receives a 4-byte little-endian link integer; 0 when it did not arrive whole in time.
  std::int32_t RecvInteger(int timeoutMs);
  // Receives whatever is waiting (buffered first, then one recv), up to length, without waiting.
  int RecvAvailable(void* data, int length);

  // Bytes that a receive would hand out at once.
  int WaitingData();
  // Discards everything received and not yet read.
  void Purge();

  // Any thread: wakes blocked calls of the owner, which then fail with kClosed.
  void Shutdown();
  // Owner thread: releases the descriptor.
  void Close();

  bool IsOpen() const { return fd_.load(std::memory_order_acquire) >= 0; }
  std::string PeerAddress() const;
  int LocalPort() const;

  void SetNoDelay();
  // TCP keep-alive: first probe after idleS seconds of silence, then every intervalS seconds,
  // and the connection is dropped after count unanswered probes.
  void SetKeepAlive(int idleS, int intervalS, int count);
  void SetSendBufferSize(int bytes);

  SocketError LastError() const { return lastError_; }
  std::string LastErrorText() const;

 private:
  bool FillBuffer(int timeoutMs);
  bool Fail(int err);
  std::size_t Buffered() const { return rxEnd_ - rxPos_; }

  std::atomic<int> fd_{-1};
  std::atomic<bool> shutDown_{false};
  SocketError lastError_ = SocketError::kNone;
  int lastErrno_ = 0;
  std::vector<std::uint8_t> rx_;
  std::size_t rxPos_ = 0;
  std::size_t rxEnd_ = 0;
};

}  // namespace dvb
