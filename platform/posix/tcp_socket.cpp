/*
 * Implements TcpSocket on POSIX sockets. Every wait goes through poll with a deadline. Receives
 * are staged in a 64 KiB buffer that FillBuffer refills only once it is empty, with rxPos_ to
 * rxEnd_ marking the unread part. Each call records its outcome in lastError_ and lastErrno_
 * through Fail, which maps an errno to a SocketError and returns false. The descriptor sits in an
 * atomic so that Shutdown from another thread can reach it, and shutDown_ makes errors after a
 * shutdown read as kClosed.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "contract/link_protocol.h"

namespace dvb {
namespace {

// This is the most one recv takes, so a RecvBuffer larger than this needs several refills.
constexpr std::size_t kRxBufferSize = 64 * 1024;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already past gives 0, which makes poll check once without waiting.
  return left > 0 ? static_cast<int>(left) : 0;
}

// poll() that survives signals; returns >0 ready, 0 timeout, <0 error (errno set).
int PollFd(int fd, short events, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
    // After a signal the wait resumes with only the time left, so EINTR never stretches the total:
    // a 500 ms wait interrupted after 200 ms resumes with about 300.
    timeoutMs = RemainingMs(deadline);
  }
}

}  // namespace

TcpSocket::~TcpSocket() {
  Close();
}

void TcpSocket::Adopt(int fd) {
  Close();
  // The new connection starts unshut and with an empty buffer; the descriptor is published last,
  // with release, so a thread that reads it also sees this reset.
  shutDown_.store(false);
  rxPos_ = rxEnd_ = 0;
  fd_.store(fd, std::memory_order_release);
}

bool TcpSocket::Fail(int err) {
  lastErrno_ = err;
  // A shutdown outranks the errno, so a call woken by Shutdown reports kClosed whatever it failed
  // with; EAGAIN counts as a timeout.
  if (shutDown_.load(std::memory_order_acquire) || err == EPIPE || err == ECONNRESET ||
      err == ENOTCONN || err == EBADF) {
    lastError_ = SocketError::kClosed;
  } else if (err == ETIMEDOUT || err == EAGAIN) {
    lastError_ = SocketError::kTimedOut;
  } else {
    lastError_ = SocketError::kFailed;
  }
  return false;
}

bool TcpSocket::Bind(const std::string& address, const std::string& port) {
  Close();
  shutDown_.store(false);
  lastError_ = SocketError::kNone;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  // The whole text must be a number in 0..65535: "8080" passes, while "80a", "" and "70000" fail
  // with EINVAL.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return Fail(EINVAL);
  addr.sin_port = htons(static_cast<std::uint16_t>(p));
  if (address.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return Fail(EINVAL);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errno);
  // Lets a restarted server take its ports back at once; a port held by a live listener still
  // refuses the bind.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The socket is closed here on failure, so a failed Bind leaves no descriptor behind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(err);
  }
  fd_.store(fd, std::memory_order_release);
  return true;
}

bool TcpSocket::Listen(int backlog) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return Fail(EBADF);
  if (::listen(fd, backlog) != 0) return Fail(errno);
  lastError_ = SocketError::kNone;
  return true;
}

int TcpSocket::Accept() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    Fail(EBADF);
    return -1;
  }
  const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    // A client that gave up between the poll and the accept costs nothing but its own
    // connection; the listener goes on.
    if (errno == ECONNABORTED || errno == EPROTO || errno == EAGAIN || errno == EINTR) {
      lastError_ = SocketError::kNone;
    } else {
      Fail(errno);
    }
    return -1;
  }
  lastError_ = SocketError::kNone;
  return conn;
}

bool TcpSocket::Connect(const std::string& host, const std::string& port, int timeoutMs) {
  Close();
  shutDown_.store(false);
  lastError_ = SocketError::kNone;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
    return Fail(EHOSTUNREACH);
  }
  int err = ECONNREFUSED;
  // One deadline covers every resolved address, so each later address gets only the time the
  // earlier ones left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The socket is non-blocking so that connect returns at once and poll can limit the wait.
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      r = PollFd(fd, POLLOUT, RemainingMs(deadline));
      if (r > 0) {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
      } else {
        err = r == 0 ? ETIMEDOUT : errno;
        r = -1;
      }
    } else if (r != 0) {
      err = errno;
    }
    if (r == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      ::freeaddrinfo(list);
      rxPos_ = rxEnd_ = 0;
      fd_.store(fd, std::memory_order_release);
      return true;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return Fail(err);
}

bool TcpSocket::CanRead(int timeoutMs) {
  // Buffered bytes count as readable without touching the descriptor.
  if (Buffered() > 0) return true;
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return Fail(EBADF);
  const int r = PollFd(fd, POLLIN, timeoutMs);
  if (r < 0) return Fail(errno);
  if (r == 0) {
    lastError_ = SocketError::kTimedOut;
    return false;
  }
  lastError_ = SocketError::kNone;
  return true;
}

int TcpSocket::SendBuffer(const void* data, int length) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    Fail(EBADF);
    return 0;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  int sent = 0;
  while (sent < length) {
    // A send may take only part of the buffer, so the loop continues where it stopped;
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a signal.
    const ssize_t n = ::send(fd, p + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      return sent;
    }
    if (n == 0) {
      Fail(EPIPE);
      return sent;
    }
    sent += static_cast<int>(n);
  }
  lastError_ = SocketError::kNone;
  return sent;
}

bool TcpSocket::SendInteger(std::int32_t value) {
  std::uint8_t bytes[link::kLinkIntSize];
  link::PutLinkInt(bytes, value);
  return SendBuffer(bytes, sizeof bytes) == static_cast<int>(sizeof bytes);
}

bool TcpSocket::FillBuffer(int timeoutMs) {
  // Refills only when empty, so bytes not yet read are never overwritten.
  if (Buffered() > 0) return true;
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return Fail(EBADF);
  // After Shutdown no new read is started; ENOTCONN maps to kClosed.
  if (shutDown_.load(std::memory_order_acquire)) return Fail(ENOTCONN);
  const int r = PollFd(fd, POLLIN, timeoutMs);
  if (r < 0) return Fail(errno);
  if (r == 0) {
    lastError_ = SocketError::kTimedOut;
    return false;
  }
  if (rx_.size() != kRxBufferSize) rx_.resize(kRxBufferSize);
  ssize_t n;
  do {
    n = ::recv(fd, rx_.data(), rx_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(errno);
  if (n == 0) {
    // An orderly close has no errno; zero makes LastErrorText say "connection closed".
    lastErrno_ = 0;
    lastError_ = SocketError::kClosed;
    return false;
  }
  rxPos_ = 0;
  rxEnd_ = static_cast<std::size_t>(n);
  lastError_ = SocketError::kNone;
  return true;
}

std::uint8_t TcpSocket::RecvByte(int timeoutMs) {
  // 0 is also a valid byte, so callers must check LastError to tell a failure from data.
  if (!FillBuffer(timeoutMs)) return 0;
  return rx_[rxPos_++];
}

int TcpSocket::RecvBuffer(void* data, int length, int timeoutMs) {
  auto* out = static_cast<std::uint8_t*>(data);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int got = 0;
  while (got < length) {
    // Each refill gets only what is left of the one deadline: asking for 10 bytes with 4 buffered
    // copies those 4, then waits for the other 6 within the remaining time.
    if (!FillBuffer(RemainingMs(deadline))) return got;
    const std::size_t n = std::min(Buffered(), static_cast<std::size_t>(length - got));
    std::memcpy(out + got, rx_.data() + rxPos_, n);
    rxPos_ += n;
    got += static_cast<int>(n);
  }
  lastError_ = SocketError::kNone;
  return got;
}

std::int32_t TcpSocket::RecvInteger(int timeoutMs) {
  std::uint8_t bytes[link::kLinkIntSize];
  if (RecvBuffer(bytes, sizeof bytes, timeoutMs) != static_cast<int>(sizeof bytes)) return 0;
  return link::GetLinkInt(bytes);
}

int TcpSocket::RecvAvailable(void* data, int length) {
  auto* out = static_cast<std::uint8_t*>(data);
  int got = 0;
  if (Buffered() > 0) {
    const std::size_t n = std::min(Buffered(), static_cast<std::size_t>(length));
    std::memcpy(out, rx_.data() + rxPos_, n);
    rxPos_ += n;
    got = static_cast<int>(n);
  }
  if (got == length) return got;
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    Fail(EBADF);
    return got;
  }
  ssize_t n;
  do {
    // The rest goes straight into the caller's buffer, bypassing rx_, and MSG_DONTWAIT makes the
    // call return at once.
    n = ::recv(fd, out + got, static_cast<std::size_t>(length - got), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    got += static_cast<int>(n);
  } else if (n == 0) {
    lastError_ = SocketError::kClosed;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    Fail(errno);
  }
  return got;
}

int TcpSocket::WaitingData() {
  int pending = 0;
  const int fd = fd_.load(std::memory_order_acquire);
  // Adds what the kernel holds but rx_ has not yet taken; a failed query counts as 0.
  if (fd >= 0 && ::ioctl(fd, FIONREAD, &pending) != 0) pending = 0;
  return static_cast<int>(Buffered()) + pending;
}

void TcpSocket::Purge() {
  rxPos_ = rxEnd_ = 0;
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  std::uint8_t sink[4096];
  // Reads until a non-blocking recv finds nothing; bytes that arrive after that are kept.
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

void TcpSocket::Shutdown() {
  shutDown_.store(true, std::memory_order_release);
  const int fd = fd_.load(std::memory_order_acquire);
  // The descriptor stays open: shutdown only wakes the owner's blocked poll, recv, send or accept,
  // and the owner's Close releases it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpSocket::Close() {
  // Taking the value and storing -1 in one step closes a descriptor at most once, even when the
  // destructor follows an explicit Close.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
  rxPos_ = rxEnd_ = 0;
}

std::string TcpSocket::PeerAddress() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

int TcpSocket::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int fd = fd_.load(std::memory_order_acquire);
  // After Bind with port "0", this reveals the port the system picked.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void TcpSocket::SetNoDelay() {
  const int one = 1;
  ::setsockopt(fd_.load(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpSocket::SetKeepAlive(int idleS, int intervalS, int count) {
  const int fd = fd_.load();
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void TcpSocket::SetSendBufferSize(int bytes) {
  ::setsockopt(fd_.load(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::string TcpSocket::LastErrorText() const {
  switch (lastError_) {
    case SocketError::kNone:
      return "no error";
    case SocketError::kTimedOut:
      return "timed out";
    case SocketError::kClosed:
      // lastErrno_ is 0 after an orderly close by the peer, and nonzero when a system call
      // reported the close.
      return lastErrno_ ? std::strerror(lastErrno_) : "connection closed";
    case SocketError::kFailed:
      return std::strerror(lastErrno_);
  }
  return {};
}

}  // namespace dvb
