/*
 * Reads process and machine facts on Linux from getrusage, /proc files, a socket option and uname.
 * The functions share no state and can be called in any order. The readers of /proc and of sockets
 * return -1 when their source cannot be read; MachineDescription instead falls back to "unknown
 * processor".
 */
#include "bench/e2e/process_stats.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>  // the full tcp_info, with the byte counts
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace dvb::benche2e {

double SelfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed apart; a microsecond sum above one million is still right
  // after the division.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  // The command name may hold blanks and parentheses; the fields after it are plain numbers.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  unsigned long long utime = 0, stime = 0;
  // A line with fewer fields leaves utime or stime at 0 instead of failing.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The values are in clock ticks: 250 + 50 ticks at 100 ticks per second give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, const char* key) {
  const std::string path =
      pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    // This is a starts-with test, and the colon in the prefix keeps "VmRSS" from matching a longer
    // key. In "VmHWM:   12345 kB", strtol skips the blanks and stops at " kB", giving 12345.
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Walks the open descriptors of this process. Names that are not all digits, such as "." and "..",
// are skipped, and getpeername fails on anything that is not a connected socket. The first IPv4
// socket whose peer port matches wins, whatever the peer address. If reading TCP_INFO then fails,
// the walk still stops and -1 is returned.
std::int64_t TcpBytesReceivedFrom(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  std::int64_t result = -1;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) {
      result = static_cast<std::int64_t>(info.tcpi_bytes_received);
    }
    break;
  }
  ::closedir(fds);
  return result;
}

std::string MachineDescription() {
  std::string model = "unknown processor";
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      // colon + 2 skips ": " before the model text; only the first "model name" line is read.
      if (colon != std::string::npos) model = line.substr(colon + 2);
      break;
    }
  }
  utsname names{};
  ::uname(&names);
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, " +
         names.sysname + " " + names.release;
}

}  // namespace dvb::benche2e
