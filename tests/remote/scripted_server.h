// A stand-in for the device server in the tests: command and data listeners on loopback port 0
// that play a script (handshake answer, session id, one reply per frame with an optional delay)
// and record what the client sent. Connections are served one at a time, each listener on its
// own thread; everything stops when the object goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tcp_socket.h"
#include "tests/remote/packet_collector.h"

namespace dvb::testing {

struct ScriptedReply {
  Bytes bytes;  // sent as they stand (length byte included); empty sends nothing
  std::chrono::milliseconds delay{0};
};

// A well-formed ReplyFrame.
Bytes ReplyBytes(std::int32_t result, const Bytes& payload = {});

struct Script {
  enum class Greeting { kAccept, kBusy, kClose, kValue };
  Greeting greeting = Greeting::kAccept;
  std::int32_t greetingValue = 0;       // sent for kValue
  std::int32_t sessionId = 0x40001234;  // 0: the link is closed instead
  bool dataListener = true;             // false: the data port refuses connections
  // One reply per frame; by default result 0 with the opcode's reply payload filled with 0xA5.
  std::function<ScriptedReply(std::uint8_t opcode, const Bytes& payload)> reply;
};

struct SeenFrame {
  std::uint8_t opcode;
  Bytes payload;
  bool operator==(const SeenFrame&) const = default;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int CommandPort() const { return commandPort_; }
  int DataPort() const { return dataPort_; }

  // What the client did so far.
  int CommandConnections() const { return commandConnections_.load(); }
  std::int32_t ReceivedMss() const { return mss_.load(); }
  std::int32_t DataGreeting() const { return dataGreeting_.load(); }
  int DataLinks() const { return dataLinked_.load(); }
  std::vector<SeenFrame> Frames() const;
  std::size_t CommandBytes() const { return commandBytes_.load(); }

  // Bounded waits for the client's side of things.
  bool WaitFrames(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitCommandClosedByClient(std::chrono::milliseconds timeout) const;
  bool WaitDataLinked(std::chrono::milliseconds timeout) const;
  bool WaitDataClosedByClient(std::chrono::milliseconds timeout) const;

  // Queues bytes for the current (or next) data-link connection.
  void SendData(const Bytes& bytes);
  // Bytes handed to the data link so far.
  std::size_t DataBytesSent() const { return dataSent_.load(); }

 private:
  void CommandLoop();
  void ServeCommand(TcpSocket& socket);
  void DataLoop();
  void ServeData(TcpSocket& socket);

  Script script_;
  TcpSocket commandListener_;
  TcpSocket dataListener_;
  int commandPort_ = 0;
  int dataPort_ = 0;
  std::atomic<bool> stop_{false};

  std::atomic<int> commandConnections_{0};
  std::atomic<std::int32_t> mss_{-1};
  std::atomic<std::int32_t> dataGreeting_{0};
  std::atomic<std::size_t> commandBytes_{0};
  std::atomic<int> commandClosedByClient_{0};
  std::atomic<int> dataLinked_{0};
  std::atomic<int> dataClosedByClient_{0};
  std::atomic<std::size_t> dataSent_{0};

  mutable std::mutex mutex_;
  std::vector<SeenFrame> frames_;  // guarded by mutex_
  Bytes pendingData_;              // guarded by mutex_

  std::thread commandThread_;
  std::thread dataThread_;
};

}  // namespace dvb::testing
