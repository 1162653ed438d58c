// The data path at full load: a feeder thread hands packets to OnTsPacket (every PID enabled)
// while a loopback client reads the data link. Once free-running, to find the ceiling, and once
// paced at a high transponder rate, to see the cost of a realistic stream.
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "server/core/data_stream.h"

namespace {

using namespace dvb;
using Clock = std::chrono::steady_clock;

struct Result {
  double seconds = 0;
  std::uint64_t fed = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  double cpu = 0;
};

void Feed(std::uint64_t& fed, std::uint32_t index) {
  std::array<std::uint8_t, 188> packet;
  packet.fill(0xFF);
  packet[0] = kTsSync;
  packet[1] = static_cast<std::uint8_t>((index >> 8) & 0x1F);
  packet[2] = static_cast<std::uint8_t>(index);
  OnTsPacket(packet.data());
  ++fed;
}

// One stream of the given MSS for the given time; packetsPerSecond 0 feeds as fast as it can.
bool Run(std::int32_t mss, double seconds, std::int64_t packetsPerSecond, Result& result) {
  TcpSocket command;
  const std::int32_t id = bench::LinkTo(command, mss);
  TcpSocket data;
  if (id == 0 || !data.Connect("127.0.0.1", std::to_string(DataPort()), 2000) ||
      !data.SendInteger(id)) {
    std::fprintf(stderr, "cannot link\n");
    return false;
  }
  std::atomic<bool> stopReading{false};
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(1 << 20);
    while (!stopReading.load(std::memory_order_relaxed)) {
      if (!data.CanRead(20)) continue;
      const int n = data.RecvAvailable(buffer.data(), static_cast<int>(buffer.size()));
      if (n > 0) received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      if (n <= 0 && data.LastError() == SocketError::kClosed) break;
    }
  });

  // The stream clears the PID flags when it starts: enable all PIDs until packets come through.
  std::uint64_t primed = 0;
  const auto primeUntil = Clock::now() + std::chrono::seconds(5);
  while (received.load() == 0 && Clock::now() < primeUntil) {
    ServerStatus().PidFlags[kPidAll].store(1);
    for (std::uint32_t i = 0; i < 400; ++i) Feed(primed, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  ResetTraffic();
  const std::uint64_t receivedBefore = received.load();
  const double cpuBefore = bench::CpuSeconds();
  const auto start = Clock::now();
  std::uint64_t fed = 0;
  std::thread feeder([&] {
    const auto end = start + std::chrono::duration<double>(seconds);
    std::uint32_t index = 0;
    if (packetsPerSecond == 0) {
      while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i) Feed(fed, index++);
      }
      return;
    }
    // Paced in 1 ms steps, as a tuner's driver hands over its DMA buffers.
    const std::int64_t perStep = packetsPerSecond / 1000;
    auto due = start;
    while (due < end) {
      for (std::int64_t i = 0; i < perStep; ++i) Feed(fed, index++);
      due += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(due);
    }
  });
  feeder.join();
  // Let the sender drain what is queued (a last part below one packet stays).
  const auto drainUntil = Clock::now() + std::chrono::seconds(2);
  while (QueuedBytes() >= 188 && Clock::now() < drainUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto sentNow = ServerStatus().Traffic.SentBytes.load();
  while (received.load() - receivedBefore < sentNow && Clock::now() < drainUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = bench::CpuSeconds() - cpuBefore;
  result.fed = fed;
  result.received = received.load() - receivedBefore;
  result.dropped = ServerStatus().Traffic.DroppedBytes.load() / 188;

  stopReading = true;
  reader.join();
  data.Close();
  command.Close();
  const auto unlinkUntil = Clock::now() + std::chrono::seconds(2);
  while (ServerStatus().SessionId.load() != 0 && Clock::now() < unlinkUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main() {
  constexpr double kSeconds = 3.0;
  // 100 Mbit/s of packets: above any single DVB-S2 or DVB-C transponder.
  constexpr std::int64_t kPacedRate = 100'000'000 / 8 / 188;
  if (!bench::StartBenchServer()) return 1;
  std::printf("data path: feeder -> OnTsPacket -> send queue (%d packets) -> sender -> loopback\n",
              ServerStatus().SendQueue.Capacity() / 188);
  std::printf("  cpu: %s, %u hardware threads\n", bench::CpuModel().c_str(),
              std::thread::hardware_concurrency());
  std::printf("  %-6s %-11s %7s %12s %11s %12s %8s %10s\n", "MSS", "feeder", "seconds", "fed pkts",
              "sent Mbit/s", "dropped pkts", "dropped", "CPU s/GB");
  for (const std::int32_t mss : {1460, 65535}) {
    for (const std::int64_t rate : {std::int64_t{0}, kPacedRate}) {
      Result result;
      if (!Run(mss, kSeconds, rate, result)) return 1;
      const double mbits = static_cast<double>(result.received) * 8 / 1e6 / result.seconds;
      const double gb = static_cast<double>(result.received) / 1e9;
      const double droppedShare = result.fed > 0 ? 100.0 * static_cast<double>(result.dropped) /
                                                       static_cast<double>(result.fed)
                                                 : 0;
      std::printf("  %-6d %-11s %7.2f %12llu %11.1f %12llu %7.2f%% %10.2f\n", mss,
                  rate == 0 ? "free" : "100 Mbit/s", result.seconds,
                  static_cast<unsigned long long>(result.fed), mbits,
                  static_cast<unsigned long long>(result.dropped), droppedShare,
                  gb > 0 ? result.cpu / gb : 0.0);
    }
  }
  bench::StopBenchServer();
  return 0;
}
