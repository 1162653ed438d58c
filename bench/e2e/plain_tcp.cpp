/*
 * Times a plain loopback TCP copy to serve as the reference. CopyOverLoopback listens on a port
 * the system picks, then starts this same program with "--tcp-sender port bytes size". That child
 * runs RunTcpSender, connects back and streams the bytes. The parent accepts, reads until it has
 * them all, and times its own wall and CPU time. It then reaps the child with wait4 to get the
 * child's CPU time. The result counts as ok only when every byte arrived and the child exited with
 * status 0.
 */
#include "bench/e2e/plain_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/e2e/process_stats.h"

extern char** environ;

namespace dvb::benche2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReadSize = 65536;

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

// The last write is trimmed to what is left: 10000 bytes in writes of 4096 go as 4096, 4096 and
// 1808. A partial send is counted and the loop goes on. The return value becomes the child's exit
// status, so any failure here makes the copy not ok.
int RunTcpSender(int port, std::uint64_t bytes, int writeSize) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(writeSize), 0x47);
  std::uint64_t sent = 0;
  while (sent < bytes) {
    const std::size_t n = std::min<std::uint64_t>(buffer.size(), bytes - sent);
    // With MSG_NOSIGNAL, a receiver that has closed makes send fail instead of raising SIGPIPE, so
    // the child exits with 1 and is not killed by the signal.
    const ssize_t written = ::send(fd, buffer.data(), n, MSG_NOSIGNAL);
    if (written <= 0) return 1;
    sent += static_cast<std::uint64_t>(written);
  }
  ::close(fd);
  return 0;
}

CopyResult CopyOverLoopback(const char* self, std::uint64_t bytes, int writeSize) {
  CopyResult result;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address has port 0, so bind takes any free port; getsockname then reads back the
  // port that was chosen.
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return result;
  }
  std::string program = self;
  std::string mode = "--tcp-sender";
  std::string port = std::to_string(ntohs(address.sin_port));
  std::string count = std::to_string(bytes);
  std::string size = std::to_string(writeSize);
  // posix_spawn takes non-const char pointers, hence the local string copies.
  char* argv[] = {program.data(), mode.data(), port.data(), count.data(), size.data(), nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) {
    ::close(listener);
    return result;
  }

  pollfd waiting{listener, POLLIN, 0};
  // Waits up to 5 s for the child to connect; if it does not, the child is killed and still reaped
  // below.
  const int connection = ::poll(&waiting, 1, 5000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
  ::close(listener);
  std::uint64_t received = 0;
  double cpuStart = 0;
  Clock::time_point start;
  if (connection >= 0) {
    std::vector<std::uint8_t> buffer(kReadSize);
    // The clocks start after the accept, so spawn and connect time are left out for the receiver;
    // the sender's CPU, from rusage, covers its whole run.
    cpuStart = SelfCpuSeconds();
    start = Clock::now();
    while (received < bytes) {
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      // 0 means the sender closed early; the shortfall then shows as ok being false.
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.receiverCpu = SelfCpuSeconds() - cpuStart;
    ::close(connection);
  } else {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  result.senderCpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  result.bytes = received;
  result.ok = received == bytes && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace dvb::benche2e
