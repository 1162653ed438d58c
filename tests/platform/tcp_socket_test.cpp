/*
 * Tests TcpSocket over loopback. The SocketPair fixture binds a listener to port 0 so the system
 * picks a free port, then connects a client. It waits until the listener is readable and adopts
 * the accepted descriptor as server_, so each test starts with a connected pair. The tests fix the
 * error model: a receive that times out returns 0 with kTimedOut and leaves the connection usable,
 * a peer close gives kClosed, and a send to a vanished peer is reported through LastError.
 */
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace dvb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on a free loopback port with one accepted connection.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Bind("127.0.0.1", "0"));
    ASSERT_TRUE(listener_.Listen());
    // LocalPort reports the port the system chose for the bind to port 0.
    port_ = std::to_string(listener_.LocalPort());
    ASSERT_TRUE(client_.Connect("127.0.0.1", port_));
    // Accept is only called once the listener reports a pending connection.
    ASSERT_TRUE(listener_.CanRead(2000));
    const int fd = listener_.Accept();
    ASSERT_GE(fd, 0);
    server_.Adopt(fd);
  }

  TcpSocket listener_;
  TcpSocket client_;
  TcpSocket server_;
  std::string port_;
};

TEST_F(SocketPair, LinkIntegersAreLittleEndian) {
  // Integers go out least significant byte first: 0x0051524C arrives as 4C 52 51 00.
  ASSERT_TRUE(client_.SendInteger(0x0051524C));
  std::uint8_t raw[4];
  ASSERT_EQ(server_.RecvBuffer(raw, 4, 1000), 4);
  EXPECT_EQ(raw[0], 0x4C);
  EXPECT_EQ(raw[1], 0x52);
  EXPECT_EQ(raw[2], 0x51);
  EXPECT_EQ(raw[3], 0x00);
  ASSERT_TRUE(server_.SendInteger(0x00AD0001));
  EXPECT_EQ(client_.RecvInteger(1000), 0x00AD0001);
}

TEST_F(SocketPair, TimedOutReceivesAreDistinctAndHarmless) {
  // Nothing has been sent yet, so the 50 ms wait runs out.
  EXPECT_EQ(server_.RecvInteger(50), 0);
  EXPECT_EQ(server_.LastError(), SocketError::kTimedOut);
  // A partial integer that never completes also reads as 0.
  const std::uint8_t two[2] = {1, 2};
  ASSERT_EQ(client_.SendBuffer(two, 2), 2);
  EXPECT_EQ(server_.RecvInteger(50), 0);
  EXPECT_EQ(server_.LastError(), SocketError::kTimedOut);
  // The connection is still usable.
  ASSERT_TRUE(client_.SendInteger(7));
  // Whether or not the two stale bytes were consumed, the next byte read is non-zero, so only
  // non-zero and kNone are asserted.
  EXPECT_NE(server_.RecvByte(1000), 0);
  EXPECT_EQ(server_.LastError(), SocketError::kNone);
}

TEST_F(SocketPair, BufferedBytesAreHandedOutOneByOne) {
  const std::uint8_t bytes[5] = {10, 20, 30, 40, 50};
  ASSERT_EQ(client_.SendBuffer(bytes, 5), 5);
  EXPECT_EQ(server_.RecvByte(1000), 10);
  EXPECT_EQ(server_.WaitingData(), 4);  // the rest sits in the socket's own buffer
  EXPECT_EQ(server_.RecvByte(0), 20);
  std::uint8_t rest[3];
  EXPECT_EQ(server_.RecvBuffer(rest, 3, 0), 3);
  EXPECT_EQ(rest[2], 50);
}

TEST_F(SocketPair, PurgeDiscardsEverythingWaiting) {
  const std::uint8_t bytes[3] = {1, 2, 3};
  ASSERT_EQ(client_.SendBuffer(bytes, 3), 3);
  ASSERT_TRUE(server_.CanRead(1000));
  // The pause lets all three bytes reach the socket before Purge, since readiness may be reported
  // after the first one.
  std::this_thread::sleep_for(20ms);
  server_.Purge();
  EXPECT_EQ(server_.WaitingData(), 0);
  EXPECT_EQ(server_.RecvByte(30), 0);
  EXPECT_EQ(server_.LastError(), SocketError::kTimedOut);
}

TEST_F(SocketPair, PeerCloseIsReportedAsClosed) {
  client_.Close();
  EXPECT_EQ(server_.RecvByte(1000), 0);
  EXPECT_EQ(server_.LastError(), SocketError::kClosed);
}

TEST_F(SocketPair, SendToAVanishedPeerIsAnErrorNotASignal) {
  client_.Close();
  // 64 KiB blocks fill the send buffer quickly, so the reset caused by the closed peer surfaces
  // within the 50 tries.
  std::vector<std::uint8_t> block(64 * 1024, 0x47);
  int sent = 0;
  // The first sends may still be accepted by the kernel; the reset makes a later one fail.
  for (int i = 0; i < 50 && server_.LastError() == SocketError::kNone; ++i) {
    sent = server_.SendBuffer(block.data(), static_cast<int>(block.size()));
    std::this_thread::sleep_for(2ms);
  }
  // Reaching this line at all shows the failing send ended in an error, not a signal that stops
  // the process.
  EXPECT_NE(server_.LastError(), SocketError::kNone);
  // The last send returned less than a full block, either a short write or a failure result.
  EXPECT_LT(sent, static_cast<int>(block.size()));
}

TEST_F(SocketPair, ShutdownFromAnotherThreadWakesABlockedReader) {
  auto reader = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    // Would block for up to 10 s unless Shutdown wakes it.
    server_.RecvByte(10000);
    return std::make_pair(server_.LastError(), Clock::now() - start);
  });
  std::this_thread::sleep_for(50ms);
  server_.Shutdown();
  const auto [error, waited] = reader.get();
  EXPECT_EQ(error, SocketError::kClosed);
  // Well under the 10 s receive timeout, so the wake came from Shutdown and not from the timeout.
  EXPECT_LT(waited, 5s);
}

TEST_F(SocketPair, PeerAddressIsDotted) {
  EXPECT_EQ(server_.PeerAddress(), "127.0.0.1");
}

TEST(TcpSocketTest, BindToAPortInUseFails) {
  TcpSocket a;
  ASSERT_TRUE(a.Bind("127.0.0.1", "0"));
  ASSERT_TRUE(a.Listen());
  TcpSocket b;
  // The port is held by a's listener; the failed Bind also leaves b closed.
  EXPECT_FALSE(b.Bind("127.0.0.1", std::to_string(a.LocalPort())));
  EXPECT_FALSE(b.IsOpen());
}

TEST(TcpSocketTest, BadAddressOrPortFails) {
  TcpSocket s;
  EXPECT_FALSE(s.Bind("not-an-address", "0"));
  // 70000 is beyond the 16-bit port range.
  EXPECT_FALSE(s.Bind("127.0.0.1", "70000"));
  EXPECT_FALSE(s.Bind("127.0.0.1", "abc"));
}

TEST(TcpSocketTest, ConnectResolvesNamesAndReportsRefusal) {
  TcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", "0"));
  ASSERT_TRUE(listener.Listen());
  TcpSocket client;
  // The name localhost has to be resolved before connecting.
  EXPECT_TRUE(client.Connect("localhost", std::to_string(listener.LocalPort())));
  const int port = listener.LocalPort();
  listener.Close();
  TcpSocket refused;
  // Nothing listens on the port after Close, so the connect fails within its 1000 ms limit and
  // records an error.
  EXPECT_FALSE(refused.Connect("127.0.0.1", std::to_string(port), 1000));
  EXPECT_NE(refused.LastError(), SocketError::kNone);
}

TEST(TcpSocketTest, AcceptPollTimesOutWithoutError) {
  TcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", "0"));
  ASSERT_TRUE(listener.Listen());
  // With no connection pending, the poll returns false and records kTimedOut.
  EXPECT_FALSE(listener.CanRead(20));
  EXPECT_EQ(listener.LastError(), SocketError::kTimedOut);
}

}  // namespace
}  // namespace dvb
