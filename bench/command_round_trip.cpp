// Round trip of OP_GET_SIGNAL through the command session, with a plug-in that answers at once:
// what one client request costs on the server and the loopback link.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/bench_server.h"

// Each of the 10,500 requests is timed from just before the send to just after the whole reply has
// arrived. Only the 10,000 after the 500 warm-up requests are kept in micros.
int main() {
  using namespace dvb;
  using Clock = std::chrono::steady_clock;
  constexpr int kWarmUp = 500;
  constexpr int kRequests = 10'000;

  if (!bench::StartBenchServer()) return 1;
  TcpSocket command;
  if (bench::LinkTo(command, 1460) == 0) {
    std::fprintf(stderr, "cannot link\n");
    return 1;
  }
  // The request is a length byte of 1 followed by the opcode. The reply must be exactly 13 bytes
  // whose first byte is 12, the count of bytes after it.
  const std::uint8_t frame[] = {1, link::OP_GET_SIGNAL};
  std::uint8_t reply[13];
  std::vector<double> micros;
  micros.reserve(kRequests);
  for (int i = 0; i < kWarmUp + kRequests; ++i) {
    const auto start = Clock::now();
    // A short send, or a reply that is short, late by more than 2000 ms or of the wrong length,
    // ends the run with exit code 1.
    if (command.SendBuffer(frame, sizeof frame) != sizeof frame ||
        command.RecvBuffer(reply, sizeof reply, 2000) != sizeof reply || reply[0] != 12) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= kWarmUp) micros.push_back(took);
  }
  command.Close();
  bench::StopBenchServer();

  std::sort(micros.begin(), micros.end());
  // at(q) takes index floor(q·n), capped at the last element. With n = 10000, p99 reads index
  // 9900, and q = 1 would read index 9999.
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  double sum = 0;
  for (const double m : micros) sum += m;
  std::printf("OP_GET_SIGNAL round trip over loopback, %d requests (after %d warm-up)\n", kRequests,
              kWarmUp);
  std::printf("  cpu: %s, %u hardware threads\n", bench::CpuModel().c_str(),
              std::thread::hardware_concurrency());
  std::printf("  median %.1f us   p90 %.1f us   p99 %.1f us   mean %.1f us   max %.1f us\n",
              at(0.5), at(0.9), at(0.99), sum / static_cast<double>(micros.size()), micros.back());
  return 0;
}
