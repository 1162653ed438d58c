#include "server/core/tcp_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace dvb {

struct TTcpServer::Connections {
  std::mutex lock;
  std::condition_variable emptied;  // the live list became empty
  // Threads whose handlers run. guarded by lock
  std::vector<std::shared_ptr<TTcpSrvThread>> live;
  // Threads that left the live list by themselves and wait to be joined. guarded by lock
  std::vector<std::shared_ptr<TTcpSrvThread>> finished;
};

// The accept thread: listens, polls the listening socket every 100 ms, starts a connection
// thread per accepted connection, and closes the listening socket when it ends.
class TTcpServer::TTcpSrvDaemon {
 public:
  // Returns once the thread has put the socket into listening state (or failed to), so that a
  // client may connect as soon as Start has returned.
  explicit TTcpSrvDaemon(TTcpServer& server) : server_(server) {
    std::future<void> listening = listening_.get_future();
    thread_ = std::thread([this] { Run(); });
    listening.wait();
  }
  ~TTcpSrvDaemon() {
    if (thread_.joinable()) thread_.join();
  }
  TTcpSrvDaemon(const TTcpSrvDaemon&) = delete;
  TTcpSrvDaemon& operator=(const TTcpSrvDaemon&) = delete;

  void Terminate() { terminated_.store(true, std::memory_order_release); }

 private:
  void Run() {
    TcpSocket& socket = server_.listenSocket_;
    const bool listening = socket.Listen();
    listening_.set_value();
    if (listening) {
      while (!terminated_.load(std::memory_order_acquire)) {
        if (socket.CanRead(100)) {
          const int fd = socket.Accept();
          if (fd >= 0) server_.StartConnection(fd);
        }
        const SocketError error = socket.LastError();
        if (error != SocketError::kNone && error != SocketError::kTimedOut) break;
      }
    }
    std::lock_guard guard(server_.listenCloseLock_);
    socket.Close();
  }

  TTcpServer& server_;
  std::atomic<bool> terminated_{false};
  std::promise<void> listening_;  // set by the thread once Listen has run
  std::thread thread_;
};

TTcpSrvThread::~TTcpSrvThread() {
  // Never joinable here in practice (the server joins or detaches every thread), but a
  // joinable std::thread must not reach its destructor.
  if (thread_.joinable()) thread_.detach();
}

TTcpServer::TTcpServer(std::string bindAddress, std::string port)
    : TTcpServer(std::move(bindAddress), std::move(port), ConnectionHandler{}) {}

TTcpServer::TTcpServer(std::string bindAddress, std::string port, ConnectionHandler handler)
    : bindAddress_(std::move(bindAddress)),
      port_(std::move(port)),
      handler_(std::make_shared<const ConnectionHandler>(std::move(handler))),
      connections_(std::make_shared<Connections>()) {}

TTcpServer::~TTcpServer() {
  Stop();
  StopConnections(100);
}

bool TTcpServer::Start() {
  if (daemon_ != nullptr) return false;
  localPort_ = 0;
  if (!listenSocket_.Bind(bindAddress_, port_)) return false;
  localPort_ = listenSocket_.LocalPort();
  daemon_ = std::make_unique<TTcpSrvDaemon>(*this);
  return true;
}

void TTcpServer::Stop() {
  if (daemon_ == nullptr) {
    listenSocket_.Close();
    return;
  }
  daemon_->Terminate();
  {
    std::lock_guard guard(listenCloseLock_);
    listenSocket_.Shutdown();
  }
  daemon_.reset();  // joins
  ReapFinished();
}

int TTcpServer::ConnectionCount() const {
  std::lock_guard guard(connections_->lock);
  return static_cast<int>(connections_->live.size());
}

void TTcpServer::CloseConnection(TTcpSrvThread& thread) {
  thread.Terminate();
  thread.socket_.Shutdown();
}

void TTcpServer::StopConnections(int graceMs) {
  Connections& c = *connections_;
  {
    std::unique_lock lock(c.lock);
    for (const auto& thread : c.live) CloseConnection(*thread);
    if (graceMs > 0) {
      c.emptied.wait_for(lock, std::chrono::milliseconds(graceMs), [&] { return c.live.empty(); });
    }
    // Handlers still running now are left to finish on their own; they find themselves gone
    // from the list when they end and touch nothing else of this server.
    for (const auto& thread : c.live) thread->thread_.detach();
    c.live.clear();
  }
  ReapFinished();
}

void TTcpServer::ReapFinished() {
  std::vector<std::shared_ptr<TTcpSrvThread>> finished;
  {
    std::lock_guard guard(connections_->lock);
    finished.swap(connections_->finished);
  }
  for (const auto& thread : finished) thread->thread_.join();
}

void TTcpServer::StartConnection(int acceptedFd) {
  ReapFinished();
  std::shared_ptr<TTcpSrvThread> thread(new TTcpSrvThread(acceptedFd));
  Connections& c = *connections_;
  std::lock_guard guard(c.lock);
  c.live.push_back(thread);
  try {
    // The thread takes the lock to leave the list, so it cannot end before it is stored here.
    thread->thread_ =
        std::thread([connections = connections_, handler = handler_, self = thread]() mutable {
          try {
            if (*handler) (*handler)(*self, self->socket_);
          } catch (...) {
            // A fault in a handler ends its connection, not the program.
          }
          {
            std::lock_guard leaveGuard(connections->lock);
            auto& live = connections->live;
            const auto it = std::find(live.begin(), live.end(), self);
            if (it != live.end()) {
              live.erase(it);
              connections->finished.push_back(self);
              if (live.empty()) connections->emptied.notify_all();
            }
          }
          // Nobody shuts this socket down any more: it has left the list.
          self->socket_.Close();
        });
  } catch (const std::system_error&) {
    c.live.pop_back();  // no thread: the socket closes with the object
  }
}

}  // namespace dvb
