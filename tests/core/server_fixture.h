// A real device server in a fixture: Dev_Test.int opened through the core, both listeners on
// loopback port 0, an event recorder registered; plus a client that speaks the link protocol
// byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "contract/dvb_plugin.h"
#include "contract/link_protocol.h"
#include "platform/tcp_socket.h"
#include "server/core/server_status.h"
#include "tests/support/eventually.h"
#include "tests/test_plugin/test_plugin_control.h"

namespace dvb::servertest {

using namespace std::chrono_literals;

using dvb::testing::Eventually;

struct LogLine {
  std::int32_t level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};
void PrintTo(const LogLine& line, std::ostream* os);

// Collects what reaches the host log callback, from any thread.
class LogSink {
 public:
  static std::int32_t DVB_CALL Callback(std::uint32_t code, void* data);
  static std::vector<LogLine> Lines();
  static void Clear();
};

// Records the core's events. Handled events run onHandle on the session thread before they
// return, as a window would handle them synchronously.
class EventRecorder final : public TServerEventReceiver {
 public:
  struct Entry {
    int code;
    bool posted;
  };
  void HandleServerEvent(int code) override;
  void PostServerEvent(int code) override;

  std::vector<Entry> Entries();
  std::vector<int> Codes();
  // Waits until code has arrived count times in all.
  bool WaitFor(int code, int count = 1, std::chrono::milliseconds limit = 5s);
  void Clear();

  // Runs inside HandleServerEvent; set it before the events it concerns can happen.
  std::function<void(int code)> onHandle;

 private:
  void Record(int code, bool posted);

  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;  // guarded by lock_
};

struct Reply {
  bool received = false;  // the length byte and the whole body arrived
  int length = -1;        // the length byte
  std::int32_t result = -1;
  std::vector<std::uint8_t> payload;
};

// One client of the link protocol, on plain sockets.
class LinkClient {
 public:
  bool ConnectCommand(int port);
  // The handshake: LINK_REQUEST, then the MSS, then the SessionId. False unless accepted.
  bool Link(int port, std::int32_t mss = 1460);
  std::int32_t SessionId() const { return sessionId_; }

  bool SendBytes(std::span<const std::uint8_t> bytes);
  // Sends a CommandFrame and reads its ReplyFrame.
  Reply Request(std::uint8_t opcode, std::span<const std::uint8_t> payload = {});
  Reply ReadReply(int timeoutMs = 3000);

  // Opens the data link and presents id (the own SessionId by default).
  bool OpenData(int port);
  bool OpenData(int port, std::int32_t id);
  // Reads exactly n data bytes within the limit; fewer on a timeout or close.
  std::vector<std::uint8_t> ReadData(int n, int timeoutMs = 5000);

  TcpSocket command;
  TcpSocket data;

 private:
  std::int32_t sessionId_ = 0;
};

// True when the peer closed the connection: the next receive reports the close in time.
bool ClosedByPeer(TcpSocket& socket, int timeoutMs = 3000);

// Bytes of a record, for frame payloads.
template <typename Record>
std::vector<std::uint8_t> Bytes(const Record& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return {p, p + sizeof record};
}
std::vector<std::uint8_t> PidRequest(std::uint16_t action, std::uint16_t pid);

// Puts the core back to its start-up state (listeners stopped, device closed, counters, flags,
// queue, records, configuration) and points it at the test plug-in folder.
void ResetCore();
// Configures the core for the test plug-in's satellite device on loopback, any free ports.
void ConfigureTestDevice();

// The server running Dev_Test.int device "test-s" on loopback, ports taken by the system.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The full sequence of a client that links and opens its data link, up to the moment the
  // sender has switched the packet callback on.
  void LinkWithData(LinkClient& client, std::int32_t mss = 1460);
  // Sets a PID through the link (action add) and checks the reply.
  void EnablePid(LinkClient& client, std::uint16_t pid);
  // Calls of one plug-in command, in order.
  std::vector<dvbtest::TestCall> CallsOf(std::uint32_t command);
  bool PacketCallbackSet();

  dvbtest::TestPluginControl* control_ = nullptr;
  EventRecorder events_;
  int commandPort_ = 0;
  int dataPort_ = 0;
};

}  // namespace dvb::servertest
