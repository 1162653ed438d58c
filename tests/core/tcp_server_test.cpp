/*
 * Tests TTcpServer and TTcpDvbServer on loopback with system-chosen ports. It covers the start and
 * stop rules, one thread per connection with ConnectionCount following live handlers, ending
 * connections within a grace period, handlers that ignore the terminate request or socket errors,
 * handler faults, and destruction. Clients are plain TcpSockets. Echo is the usual handler, and
 * Gate holds a handler at one point until the test opens it. StragglerTest leaves a handler behind
 * after StopConnections, then checks the server once that handler ends or after the server itself
 * is gone.
 */
#include "server/core/tcp_server.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dvb {
namespace {

using namespace std::chrono_literals;
using dvb::testing::Eventually;
using Clock = std::chrono::steady_clock;

std::unique_ptr<TcpSocket> ConnectTo(const TTcpServer& server) {
  auto client = std::make_unique<TcpSocket>();
  // EXPECT rather than ASSERT because the function returns a value; a failed connect still returns
  // the socket, and the test's later checks then fail.
  EXPECT_TRUE(client->Connect("127.0.0.1", std::to_string(server.LocalPort()), 2000));
  return client;
}

// True when the server side closed the connection: the next receive reports the close.
bool ClosedByServer(TcpSocket& client) {
  // Waits up to 5 s; a timeout or any error other than kClosed gives false.
  client.RecvByte(5000);
  return client.LastError() == SocketError::kClosed;
}

// Sends one byte and returns the byte that comes back (-1 for none).
int RoundTrip(TcpSocket& client, std::uint8_t byte) {
  if (client.SendBuffer(&byte, 1) != 1) return -1;
  const std::uint8_t reply = client.RecvByte(5000);
  // The reply counts only when LastError is kNone; returning int keeps -1 apart from the byte 255.
  return client.LastError() == SocketError::kNone ? reply : -1;
}

// Echoes bytes until the socket fails or the thread is asked to terminate.
void Echo(TTcpSrvThread& thread, TcpSocket& socket) {
  // Receives time out after 100 ms, so a terminate request is noticed within about that long even
  // when the client is silent; any error other than a timeout ends the handler.
  while (!thread.Terminated()) {
    const std::uint8_t byte = socket.RecvByte(100);
    if (socket.LastError() == SocketError::kTimedOut) continue;
    if (socket.LastError() != SocketError::kNone) return;
    socket.SendBuffer(&byte, 1);
  }
}

// A handler gate: the handler waits at it until the test opens it. Shared, so that it can
// outlive the server whose handler waits.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;  // guarded by lock
  // waiting counts handlers that reached the gate, finished those that ran to the end;
  // sawTerminate and socketFailed record what the handler found after the gate opened.
  std::atomic<int> waiting{0};
  std::atomic<int> finished{0};
  std::atomic<bool> sawTerminate{false};
  std::atomic<bool> socketFailed{false};

  void Open() {
    {
      std::lock_guard guard(lock);
      // The flag is set under the lock before the notify, so a waiter's predicate cannot miss it.
      open = true;
    }
    opened.notify_all();
  }
  // The handler: ignores the closed socket and the terminate request until the gate opens.
  ConnectionHandler Stubborn(const std::shared_ptr<Gate>& self) {
    // The lambda holds its own shared_ptr to the Gate, so the gate lives as long as any copy of
    // the handler does.
    return [self](TTcpSrvThread& thread, TcpSocket& socket) {
      ++self->waiting;
      {
        std::unique_lock guard(self->lock);
        self->opened.wait(guard, [&] { return self->open; });
      }
      self->sawTerminate = thread.Terminated();
      // A receive of up to 1 s after the gate shows whether the socket was closed while the
      // handler waited.
      socket.RecvByte(1000);
      self->socketFailed = socket.LastError() == SocketError::kClosed;
      ++self->finished;
    };
  }
};

TEST(TcpServerTest, ServesEachConnectionOnItsOwnThread) {
  std::mutex lock;
  std::vector<std::thread::id> handlerThreads;
  TTcpDvbServer server("127.0.0.1", "0", [&](TTcpSrvThread& thread, TcpSocket& socket) {
    {
      std::lock_guard guard(lock);
      handlerThreads.push_back(std::this_thread::get_id());
    }
    Echo(thread, socket);
  });
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.IsStarted());
  ASSERT_GT(server.LocalPort(), 0);

  auto a = ConnectTo(server);
  auto b = ConnectTo(server);
  EXPECT_EQ(RoundTrip(*a, 'a'), 'a');
  EXPECT_EQ(RoundTrip(*b, 'b'), 'b');
  EXPECT_EQ(RoundTrip(*a, 'c'), 'c');
  // Both connections are counted while both echo handlers still run.
  EXPECT_EQ(server.ConnectionCount(), 2);
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(handlerThreads.size(), 2u);
    // The two handlers ran on different threads, and neither ran on the test thread.
    EXPECT_NE(handlerThreads[0], handlerThreads[1]);
    EXPECT_NE(handlerThreads[0], std::this_thread::get_id());
  }

  // A connection whose client leaves ends and drops out of the list.
  a->Close();
  // Eventually is needed because the handler ends only once Echo sees the socket fail.
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));
  EXPECT_EQ(RoundTrip(*b, 'd'), 'd');
}

TEST(TcpServerTest, StartFailsOnAPortInUseOrABadAddress) {
  TcpSocket holder;
  ASSERT_TRUE(holder.Bind("127.0.0.1", "0"));
  ASSERT_TRUE(holder.Listen());
  const std::string taken = std::to_string(holder.LocalPort());
  const struct {
    const char* address;
    std::string port;
  } cases[] = {{"127.0.0.1", taken}, {"not-an-address", "0"}, {"127.0.0.1", "70000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + c.port);
    TTcpDvbServer server(c.address, c.port, Echo);
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(server.IsStarted());
    // A failed start reports port 0, and Stop after it is accepted.
    EXPECT_EQ(server.LocalPort(), 0);
    server.Stop();
  }
  // The holder's port was not disturbed.
  TcpSocket client;
  // Connecting to the held port still succeeds.
  EXPECT_TRUE(client.Connect("127.0.0.1", taken, 2000));
}

TEST(TcpServerTest, StopOfANeverStartedServerIsHarmless) {
  TTcpDvbServer server("127.0.0.1", "0", Echo);
  server.Stop();
  server.Stop();
  EXPECT_FALSE(server.IsStarted());
  EXPECT_EQ(server.ConnectionCount(), 0);
  // It can still be started afterwards.
  ASSERT_TRUE(server.Start());
  auto client = ConnectTo(server);
  EXPECT_EQ(RoundTrip(*client, 7), 7);
}

TEST(TcpServerTest, SecondStartIsRefusedWhileListening) {
  TTcpDvbServer server("127.0.0.1", "0", Echo);
  ASSERT_TRUE(server.Start());
  const int port = server.LocalPort();
  EXPECT_FALSE(server.Start());
  EXPECT_EQ(server.LocalPort(), port);
  auto client = ConnectTo(server);
  EXPECT_EQ(RoundTrip(*client, 1), 1);
}

TEST(TcpServerTest, StopEndsListeningButLeavesLiveConnections) {
  TTcpDvbServer server("127.0.0.1", "0", Echo);
  ASSERT_TRUE(server.Start());
  auto client = ConnectTo(server);
  EXPECT_EQ(RoundTrip(*client, 1), 1);
  server.Stop();
  EXPECT_FALSE(server.IsStarted());
  TcpSocket late;
  // After Stop the listening port refuses connections, yet the existing connection still echoes
  // and is still counted.
  EXPECT_FALSE(late.Connect("127.0.0.1", std::to_string(server.LocalPort()), 2000));
  EXPECT_EQ(RoundTrip(*client, 2), 2);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(TcpServerTest, StopConnectionsOnAnEmptyListDoesNotWait) {
  TTcpDvbServer server("127.0.0.1", "0", Echo);
  ASSERT_TRUE(server.Start());
  const auto start = Clock::now();
  // The grace is a minute but the test allows under 30 s, so an empty list must not make
  // StopConnections wait.
  server.StopConnections(60'000);
  // Waiting out the grace would take a minute.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST(TcpServerTest, RejectedConnectionLeavesTheListByItself) {
  std::atomic<int> handled{0};
  TTcpDvbServer server("127.0.0.1", "0", [&](TTcpSrvThread& thread, TcpSocket&) {
    ++handled;
    // CloseConnection is called from the handler's own thread and sets its terminate flag.
    TTcpServer::CloseConnection(thread);
    EXPECT_TRUE(thread.Terminated());
  });
  ASSERT_TRUE(server.Start());
  for (int i = 1; i <= 3; ++i) {
    auto client = ConnectTo(server);
    EXPECT_TRUE(ClosedByServer(*client));
    // handled is cumulative, so round i expects i handled connections and an empty list again.
    EXPECT_TRUE(Eventually([&] { return handled == i && server.ConnectionCount() == 0; }));
  }
}

TEST(TcpServerTest, DestroyingAServerClosesEveryConnection) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto server =
      std::make_unique<TTcpDvbServer>("127.0.0.1", "0", [ended](TTcpSrvThread& t, TcpSocket& s) {
        Echo(t, s);
        ++*ended;
      });
  ASSERT_TRUE(server->Start());
  std::vector<std::unique_ptr<TcpSocket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectTo(*server));
    EXPECT_EQ(RoundTrip(*clients.back(), static_cast<std::uint8_t>(i)), i);
  }
  ASSERT_EQ(server->ConnectionCount(), 3);
  // Destroying the server must wait for every handler, since ended is read right after.
  server.reset();
  // Every handler had returned before the destruction finished.
  EXPECT_EQ(ended->load(), 3);
  for (auto& client : clients) EXPECT_TRUE(ClosedByServer(*client));
}

TEST(TcpServerTest, TerminateRequestEndsAHandlerThatIgnoresSocketErrors) {
  std::atomic<int> ended{0};
  TTcpDvbServer server("127.0.0.1", "0", [&](TTcpSrvThread& thread, TcpSocket& socket) {
    while (!thread.Terminated()) socket.RecvByte(10);
    ++ended;
  });
  ASSERT_TRUE(server.Start());
  auto client = ConnectTo(server);
  ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));
  server.StopConnections(10'000);
  // Read right after StopConnections returns, so the handler must have ended within the grace.
  EXPECT_EQ(ended.load(), 1);  // it returned within the grace, not left behind
  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_TRUE(ClosedByServer(*client));
}

TEST(TcpServerTest, ClosingTheSocketWakesAHandlerBlockedInAReceive) {
  std::atomic<int> ended{0};
  std::atomic<bool> failed{false};
  TTcpDvbServer server("127.0.0.1", "0", [&](TTcpSrvThread&, TcpSocket& socket) {
    // The receive would block for a minute while the grace is 30 s, so ended and failed show that
    // StopConnections closed the socket and woke the receive with kClosed.
    socket.RecvByte(60'000);  // never looks at the terminate request
    failed = socket.LastError() == SocketError::kClosed;
    ++ended;
  });
  ASSERT_TRUE(server.Start());
  auto client = ConnectTo(server);
  ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));
  server.StopConnections(30'000);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(ClosedByServer(*client));
}

// A handler that ignores both the closed socket and the terminate request is left behind after
// the grace; the server no longer counts it, and may even be gone, when it finally returns.
class StragglerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = std::make_shared<Gate>();
    server_ = std::make_unique<TTcpDvbServer>("127.0.0.1", "0", gate_->Stubborn(gate_));
    ASSERT_TRUE(server_->Start());
    client_ = ConnectTo(*server_);
    // StopConnections runs only once the handler sits at the gate, where it cannot react to either
    // the terminate request or the closed socket.
    ASSERT_TRUE(Eventually([&] { return gate_->waiting == 1; }));
    ASSERT_EQ(server_->ConnectionCount(), 1);

    const auto start = Clock::now();
    server_->StopConnections(100);
    waited_ = Clock::now() - start;
  }
  // Opening the gate lets the straggler thread finish even when the test never released it.
  void TearDown() override { gate_->Open(); }

  // Lets the straggler run to its end and waits until its socket is closed.
  void ReleaseStraggler() {
    gate_->Open();
    ASSERT_TRUE(Eventually([&] { return gate_->finished == 1; }));
    // The handler saw both the terminate request and the closed socket, set before StopConnections
    // gave up.
    EXPECT_TRUE(gate_->sawTerminate);
    EXPECT_TRUE(gate_->socketFailed);
    EXPECT_TRUE(ClosedByServer(*client_));
  }

  std::shared_ptr<Gate> gate_;
  std::unique_ptr<TTcpDvbServer> server_;
  std::unique_ptr<TcpSocket> client_;
  Clock::duration waited_{};
};

TEST_F(StragglerTest, StopConnectionsGivesUpAfterTheGrace) {
  // StopConnections waited out at least its 100 ms grace.
  EXPECT_GE(waited_, 100ms);
  EXPECT_EQ(server_->ConnectionCount(), 0);
  EXPECT_EQ(gate_->finished.load(), 0);  // still running, just no longer ours
}

TEST_F(StragglerTest, StragglerEndingLaterLeavesTheServerAlone) {
  ReleaseStraggler();
  EXPECT_EQ(server_->ConnectionCount(), 0);
  // The server still serves new connections and counts them right.
  auto next = ConnectTo(*server_);
  // The new connection's handler also waits at the shared gate, so waiting reaches 2; TearDown
  // opens the gate for it.
  ASSERT_TRUE(Eventually([&] { return gate_->waiting == 2; }));
  EXPECT_EQ(server_->ConnectionCount(), 1);
  next->Close();
}

TEST_F(StragglerTest, ServerCanBeDestroyedBeforeTheStragglerEnds) {
  // The server is destroyed while its handler still waits; releasing the handler afterwards must
  // not touch the server.
  server_.reset();
  ReleaseStraggler();
}

TEST(TcpServerTest, StopConnectionsFromAConnectionOfAnotherServer) {
  TTcpDvbServer data("127.0.0.1", "0", Echo);
  ASSERT_TRUE(data.Start());
  // The command handler, on a byte, ends the data server's connections and reports the count.
  TTcpDvbServer command("127.0.0.1", "0", [&](TTcpSrvThread& thread, TcpSocket& socket) {
    while (!thread.Terminated()) {
      socket.RecvByte(100);
      if (socket.LastError() == SocketError::kTimedOut) continue;
      if (socket.LastError() != SocketError::kNone) return;
      // The data server's connections are stopped from a connection thread of the command server;
      // the byte sent back is the data server's count, expected to be 0.
      data.StopConnections(100);
      const auto count = static_cast<std::uint8_t>(data.ConnectionCount());
      socket.SendBuffer(&count, 1);
    }
  });
  ASSERT_TRUE(command.Start());

  auto dataClient = ConnectTo(data);
  EXPECT_EQ(RoundTrip(*dataClient, 5), 5);
  auto commandClient = ConnectTo(command);
  EXPECT_EQ(RoundTrip(*commandClient, 'x'), 0);
  EXPECT_TRUE(ClosedByServer(*dataClient));
  // The command server's own connection is unaffected.
  EXPECT_EQ(command.ConnectionCount(), 1);
}

TEST(TcpServerTest, ConnectionsEndingDuringStopConnectionsAreAllAccountedFor) {
  constexpr int kClients = 12;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto ended = std::make_shared<std::atomic<int>>(0);
    TTcpDvbServer server("127.0.0.1", "0", [ended](TTcpSrvThread& t, TcpSocket& s) {
      Echo(t, s);
      ++*ended;
    });
    ASSERT_TRUE(server.Start());
    std::vector<std::unique_ptr<TcpSocket>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(ConnectTo(server));
    ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == kClients; }));
    // Half of them leave on their own while the stop runs.
    std::thread leaver([&] {
      // Shuts down the even-numbered clients, six of twelve, while StopConnections runs, so some
      // handlers end on their own and the rest are stopped.
      for (int i = 0; i < kClients; i += 2) clients[static_cast<std::size_t>(i)]->Shutdown();
    });
    server.StopConnections(5000);
    leaver.join();
    EXPECT_EQ(server.ConnectionCount(), 0);
    // Every handler returned, whether it ended by itself or was stopped.
    EXPECT_EQ(ended->load(), kClients);
  }
}

TEST(TcpServerTest, FaultInAHandlerEndsOnlyItsConnection) {
  TTcpDvbServer server("127.0.0.1", "0", [](TTcpSrvThread& thread, TcpSocket& socket) {
    const std::uint8_t first = socket.RecvByte(5000);
    // The exception ends only this connection; the server closes its socket, drops it from the
    // list and still serves new clients.
    if (first == 'x') throw std::runtime_error("handler fault");
    socket.SendBuffer(&first, 1);
    Echo(thread, socket);
  });
  ASSERT_TRUE(server.Start());
  auto faulty = ConnectTo(server);
  const std::uint8_t x = 'x';
  ASSERT_EQ(faulty->SendBuffer(&x, 1), 1);
  EXPECT_TRUE(ClosedByServer(*faulty));
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
  auto fine = ConnectTo(server);
  EXPECT_EQ(RoundTrip(*fine, 'a'), 'a');
}

TEST(TcpServerTest, PlainServerEndsConnectionsAtOnce) {
  // A plain TTcpServer has no handler, and its connections are closed as soon as they arrive.
  TTcpServer server("127.0.0.1", "0");
  ASSERT_TRUE(server.Start());
  auto client = ConnectTo(server);
  EXPECT_TRUE(ClosedByServer(*client));
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
}

}  // namespace
}  // namespace dvb
