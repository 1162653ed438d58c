// A small blocking TCP server: one listening socket, one accept thread that polls it every
// 100 ms, and one thread per accepted connection that runs the server's connection handler.
//
// Order of socket calls: Start binds; the accept thread listens, then loops CanRead(100) ->
// Accept and closes the listening socket when it ends. Stop shuts the listening socket down
// (waking the accept thread) and joins the accept thread. Each connection thread owns its
// socket: other threads only ever shut it down (CloseConnection), and the owner closes it when
// its handler has returned and it has left the server's list.
//
// A connection thread never refers to its server: it shares the connection list, the handler and
// its own thread object with the server through shared ownership. So a handler that ignores both
// the closed socket and the terminate request can be left behind by StopConnections (it is
// dropped from the list and detached, finishing on its own later), and the server can be
// destroyed while such a straggler still runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tcp_socket.h"

namespace dvb {

class TTcpServer;

// One connection thread and the socket that adopted its accepted connection.
class TTcpSrvThread {
 public:
  TTcpSrvThread(const TTcpSrvThread&) = delete;
  TTcpSrvThread& operator=(const TTcpSrvThread&) = delete;
  ~TTcpSrvThread();

  // True once the thread was asked to end (CloseConnection, StopConnections, destruction of the
  // server). Handlers check it in their loops. Any thread.
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Asks the thread to end; does not touch the socket. Any thread.
  void Terminate() { terminated_.store(true, std::memory_order_release); }

 private:
  friend class TTcpServer;
  explicit TTcpSrvThread(int acceptedFd) : socket_(acceptedFd) {}

  std::atomic<bool> terminated_{false};
  // Used by the handler on this thread; other threads only call its Shutdown.
  TcpSocket socket_;
  // Joined or detached by the server, under the connection list's lock.
  std::thread thread_;
};

// Runs on the connection's own thread with that thread and its connected socket; the
// connection ends when it returns.
using ConnectionHandler = std::function<void(TTcpSrvThread& thread, TcpSocket& socket)>;

class TTcpServer {
 public:
  // Stores the address ("0.0.0.0", empty for all) and the port as text ("0": any free port).
  // Connections of a plain TTcpServer are accepted and ended at once.
  TTcpServer(std::string bindAddress, std::string port);
  // Stop(), then StopConnections(100).
  virtual ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Binds the listening socket and starts the accept thread. False when the bind fails (port in
  // use, bad address or port) or the server is already started; then no thread is started.
  bool Start();
  // Ends listening and joins the accept thread. Live connections go on. Harmless when the server
  // never started.
  void Stop();
  bool IsStarted() const { return daemon_ != nullptr; }
  // The port the listening socket is bound to (the one taken for "0"); 0 before Start.
  int LocalPort() const { return localPort_; }

  // Live connection threads. Any thread.
  int ConnectionCount() const;
  // Closes every connection and waits up to graceMs for their handlers to return. Handlers that
  // are still running then are dropped from the list and left to finish on their own; they are
  // no longer counted. Returns with an empty list. Any thread, including a connection thread of
  // another server (or of this one, which is then left behind too).
  void StopConnections(int graceMs);
  // Wakes the thread's blocked socket calls (they fail from now on) and asks it to terminate.
  // Any thread; the socket itself is released by its owner.
  static void CloseConnection(TTcpSrvThread& thread);

 protected:
  TTcpServer(std::string bindAddress, std::string port, ConnectionHandler handler);

 private:
  struct Connections;
  class TTcpSrvDaemon;

  void StartConnection(int acceptedFd);  // accept thread
  // Joins the threads whose handlers have returned.
  void ReapFinished();

  const std::string bindAddress_;
  const std::string port_;
  // Shared with every connection thread; never changed after construction.
  const std::shared_ptr<const ConnectionHandler> handler_;
  // Shared with every connection thread, so a straggler can still find out that it was dropped.
  const std::shared_ptr<Connections> connections_;
  // Bound by Start on the calling thread, then used by the accept thread alone until it ends;
  // Stop only shuts it down while the accept thread runs.
  TcpSocket listenSocket_;
  // Keeps Stop's shutdown of the listening socket apart from the accept thread's close of it, so
  // that a shutdown never reaches a descriptor number the system has handed out again.
  std::mutex listenCloseLock_;
  int localPort_ = 0;                      // written by Start, before the accept thread exists
  std::unique_ptr<TTcpSrvDaemon> daemon_;  // the accept thread; Start and Stop only
};

// A TTcpServer whose connections are served by a plain callback.
class TTcpDvbServer : public TTcpServer {
 public:
  TTcpDvbServer(std::string bindAddress, std::string port, ConnectionHandler onConnection)
      : TTcpServer(std::move(bindAddress), std::move(port), std::move(onConnection)) {}
};

}  // namespace dvb
