/*
 * Runs one end-to-end measurement: it starts the server process with a Dev_Sim or Dev_Feed
 * plug-in, points the in-process Dev_Remote host at the server's two ports, opens and tunes, turns
 * every PID on, and samples HostChecker snapshots and CPU times around a timed sleep. The
 * ChainSetup factories fill the fields that PluginOf turns into a ServerPlugin. host_ is loaded
 * once by Prepare, while Run and IdleRoundTrips each start and stop the server themselves. After
 * the flow stops, the checker's packet counts are set against the TCP bytes received from the data
 * port, which splits losses between server and host. Round trips and memory peaks collect in
 * trips_ and peaks_ and are printed as Markdown tables.
 */
#include "bench/e2e/chain_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/e2e/process_stats.h"
#include "devices/sim/synthetic_stream.h"

namespace dvb::benche2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kFrequencyKHz = 12188000;

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Builds INI text: for example (8000000, false) gives "[Settings]", "Bitrate=8000000",
// "FullSpeed=0", "Level=80" and "Quality=90" on separate lines.
std::string SimSettings(std::int64_t bitrate, bool fullSpeed) {
  return "[Settings]\nBitrate=" + std::to_string(bitrate) +
         "\nFullSpeed=" + (fullSpeed ? "1" : "0") + "\nLevel=80\nQuality=90\n";
}

// queuePackets 0 leaves serverSettings empty, so the server keeps its own queue size. A value of
// 512 gives "Net_TxBufPk=512" plus a newline.
ServerPlugin PluginOf(const ChainSetup& setup) {
  ServerPlugin plugin =
      setup.feeder ? ServerPlugin{DEV_FEED_PATH, setup.tunerSettings, "FEED-1", DT_DVBS, ""}
                   : ServerPlugin{DEV_SIM_PATH, setup.tunerSettings, "SIM-DVBS-1", DT_DVBS, ""};
  if (setup.queuePackets > 0) {
    plugin.serverSettings = "Net_TxBufPk=" + std::to_string(setup.queuePackets) + "\n";
  }
  return plugin;
}

// Waits until no packet has arrived for 300 ms (at most 5 s).
void WaitForQuiet() {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::uint64_t last = HostChecker::Instance().Snapshot().packets;
  auto quietSince = Clock::now();
  // Every change in the packet count restarts the 300 ms quiet window, so the wait lasts between
  // 300 ms and the 5 s deadline.
  while (Clock::now() < deadline && Clock::now() - quietSince < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t now = HostChecker::Instance().Snapshot().packets;
    if (now != last) {
      last = now;
      quietSince = Clock::now();
    }
  }
}

// Errors are ignored. The path is returned so that the client folder exists before host_ is
// constructed in the initializer list.
std::string MadeFolder(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  return path;
}

}  // namespace

ChainSetup ChainSetup::SimFullSpeed(int optPktSize, double seconds) {
  ChainSetup setup;
  setup.tunerSettings = SimSettings(55'000'000, true);
  setup.optPktSize = optPktSize;
  setup.seconds = seconds;
  return setup;
}

ChainSetup ChainSetup::SimPaced(std::int64_t bitrate, double seconds) {
  ChainSetup setup;
  setup.tunerSettings = SimSettings(bitrate, false);
  setup.seconds = seconds;
  return setup;
}

ChainSetup ChainSetup::FeedPaced(std::int64_t bitrate, double seconds) {
  ChainSetup setup;
  setup.feeder = true;
  // Dev_Feed reads only Bitrate. FeedFullSpeed passes 0, which the feeder takes as "as fast as the
  // host takes them".
  setup.tunerSettings = "[Settings]\nBitrate=" + std::to_string(bitrate) + "\n";
  setup.seconds = seconds;
  return setup;
}

ChainSetup ChainSetup::FeedFullSpeed(int optPktSize, double seconds) {
  ChainSetup setup = FeedPaced(0, seconds);
  setup.optPktSize = optPktSize;
  return setup;
}

// folder_ is declared before server_ and host_, so it is already set when their initializers use
// it.
TChainRunner::TChainRunner(std::string folder)
    : folder_(std::move(folder)),
      server_(folder_ + "/server", DVBDEVICED_PATH),
      host_(MadeFolder(folder_ + "/client"), DEV_REMOTE_PATH) {}

bool TChainRunner::Prepare() {
  HostChecker::Instance().Reset(StreamKind::kSynthetic);
  rssBeforeKiB_ = StatusKiB(0, "VmRSS");
  if (!host_.Load()) {
    error_ = "cannot load Dev_Remote.int";
    return false;
  }
  return true;
}

bool TChainRunner::StartLinked(const ServerPlugin& plugin, int optPktSize, ChainResult& result) {
  if (!server_.Start(plugin)) {
    result.error = server_.Error();
    return false;
  }
  host_.PointAt(server_.CommandPort(), server_.DataPort(), optPktSize);
  if (const std::int32_t r = host_.Open(); r != DR_OK) {
    result.error = "open answered " + std::to_string(r);
    return false;
  }
  if (const std::int32_t r = host_.Tune(kFrequencyKHz); r != DR_OK) {
    result.error = "tune answered " + std::to_string(r);
    return false;
  }
  return true;
}

bool TChainRunner::Run(const ChainSetup& setup, ChainResult& result) {
  HostChecker& checker = HostChecker::Instance();
  // The checker is told which stream kind the chosen plug-in produces, so it applies the matching
  // packet check.
  checker.Reset(setup.feeder ? StreamKind::kFeed : StreamKind::kSynthetic);
  // On every failure path both the host and the server are shut down, so the next Run starts from
  // nothing.
  if (!StartLinked(PluginOf(setup), setup.optPktSize, result)) {
    host_.Close();
    server_.Stop();
    return false;
  }
  if (!host_.EnableAllPids()) {
    result.error = "no packet arrived";
    host_.Close();
    server_.Stop();
    return false;
  }
  // Packets of the warm-up count toward the final accounting but not toward the measured bytes or
  // CPU.
  SleepSeconds(setup.warmupSeconds);

  const HostSnapshot before = checker.Snapshot();
  const double serverCpu0 = ProcessCpuSeconds(server_.Pid());
  const double clientCpu0 = SelfCpuSeconds();
  const auto start = Clock::now();
  checker.RecordLatency(true);
  // Taken only on the first Run that gets this far, so it shows the host while it first streamed.
  if (rssAfterKiB_ < 0) rssAfterKiB_ = StatusKiB(0, "VmRSS");
  SleepSeconds(setup.seconds);
  const HostSnapshot after = checker.Snapshot();
  result.serverCpu = ProcessCpuSeconds(server_.Pid()) - serverCpu0;
  result.clientCpu = SelfCpuSeconds() - clientCpu0;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  checker.RecordLatency(false);
  // Bytes are whole packets times kTsPacketSize, taken from the two snapshots that bracket the
  // sleep.
  result.bytes = (after.packets - before.packets) * kTsPacketSize;
  result.serverPeakKiB = StatusKiB(server_.Pid(), "VmHWM");

  // Round trips are timed after the measured stretch, while packets still flow, so they do not
  // inflate its CPU figures.
  if (setup.roundTripsWhileStreaming > 0) {
    result.roundTrips = TimeRoundTrips(setup.roundTripsWhileStreaming);
  }

  // Stop the flow, let the last bytes arrive, and account for every packet of the run.
  host_.SetPid(kPidActionRemove, kPidAll);
  WaitForQuiet();
  // A negative byte count gives 0 wire packets. Example: numbered 1000, wire 186120 bytes (990
  // packets) and 5 bad packets out of 990 arrived give serverDrops 10, intact 985 and hostLost 5.
  const std::int64_t wire = TcpBytesReceivedFrom(server_.DataPort());
  const HostSnapshot end = checker.Snapshot();
  // Every packet made between the first and the last one seen either never reached the wire
  // (dropped by the server) or reached it and then did or did not arrive intact.
  const auto wirePackets = wire >= 0 ? static_cast<std::uint64_t>(wire) / kTsPacketSize : 0;
  const std::uint64_t bad = end.notWhole + end.damaged + end.outOfOrder;
  const std::uint64_t intact = end.packets - bad;
  result.numbered = end.numbered;
  // Both differences are clamped at zero, so a count that runs ahead of the other never wraps the
  // unsigned result.
  result.serverDrops = end.numbered > wirePackets ? end.numbered - wirePackets : 0;
  result.hostLost = wirePackets > intact ? wirePackets - intact : 0;
  result.hostDamaged = bad;

  host_.Close();  // ends the receiving thread: the histogram is ours from here on
  const LatencyHistogram& latency = checker.Latency();
  result.latencyMedianUs = latency.QuantileUs(0.5);
  result.latencyP99Us = latency.QuantileUs(0.99);
  result.latencyMaxUs = latency.MaxUs();
  server_.Stop();
  return true;
}

// Timing stops at the first call that does not answer DR_OK, so trips.count can be below count,
// and 0 leaves every field at 0.
RoundTrips TChainRunner::TimeRoundTrips(int count) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  DvbSignalInfo signal{};
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::int32_t r = host_.Signal(signal);
    const auto end = Clock::now();
    if (r != DR_OK) break;
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  RoundTrips trips;
  if (us.empty()) return trips;
  std::sort(us.begin(), us.end());
  trips.count = static_cast<int>(us.size());
  // For an even count this is the upper middle sample: 200 samples give index 100 for the median
  // and index 198 for p99.
  trips.medianUs = us[us.size() / 2];
  trips.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  trips.maxUs = us.back();
  return trips;
}

void TChainRunner::IdleRoundTrips(int count) {
  ChainResult result;
  // Only the plug-in of this setup is used (an 8 Mbit/s paced Dev_Sim). No PID is enabled, so the
  // link carries commands only.
  ChainSetup setup = ChainSetup::SimPaced(8'000'000, 0);
  if (StartLinked(PluginOf(setup), 0, result)) {
    // Up to 200 calls warm the path, and their figures are thrown away.
    TimeRoundTrips(std::min(count, 200));  // warm-up
    NoteRoundTrips("idle (linked, tuned, no PID on)", TimeRoundTrips(count));
  } else {
    std::fprintf(stderr, "bench_e2e: idle round trips: %s\n", result.error.c_str());
  }
  // This also runs when StartLinked failed, so a half-started server or host is shut down.
  host_.Close();
  server_.Stop();
}

void TChainRunner::PrintRoundTrips() const {
  std::printf("\n## Command round trip: DC_GET_SIGNAL through Dev_Remote to Dev_Sim\n\n");
  std::printf("| %-72s | %6s | %10s | %10s | %10s |\n", "when", "count", "median us", "p99 us",
              "max us");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(74, '-').c_str(), std::string(8, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str());
  for (const auto& [what, r] : trips_) {
    std::printf("| %-72s | %6d | %10.0f | %10.0f | %10.0f |\n", what.c_str(), r.count, r.medianUs,
                r.p99Us, r.maxUs);
  }
}

void TChainRunner::PrintMemory() const {
  std::printf("\n## Memory\n\n");
  std::printf("| %-72s | %10s |\n", "what", "MiB");
  std::printf("|%s|%s|\n", std::string(74, '-').c_str(), std::string(12, '-').c_str());
  for (const auto& [what, kib] : peaks_) {
    std::printf("| %-72s | %10.1f |\n", ("dvbdeviced peak resident (VmHWM), " + what).c_str(),
                static_cast<double>(kib) / 1024);
  }
  // These rows need both values, which means Prepare ran and at least one Run reached its measured
  // stretch.
  if (rssBeforeKiB_ >= 0 && rssAfterKiB_ >= 0) {
    std::printf("| %-72s | %10.1f |\n", "host resident before loading Dev_Remote.int",
                static_cast<double>(rssBeforeKiB_) / 1024);
    std::printf("| %-72s | %10.1f |\n", "host resident, linked and streaming",
                static_cast<double>(rssAfterKiB_) / 1024);
    std::printf("| %-72s | %10.1f |\n", "what Dev_Remote.int adds",
                static_cast<double>(rssAfterKiB_ - rssBeforeKiB_) / 1024);
  }
}

// The 20000 packets are generated once, and only the 20 check passes are timed. With 20000 × 20 ×
// 188 = 75,200,000 bytes (0.0752 GB), the result is seconds / 0.0752.
double CheckCostSecondsPerGb() {
  constexpr std::size_t kPackets = 20000;
  constexpr int kPasses = 20;
  std::vector<std::uint8_t> packets(kPackets * kTsPacketSize);
  sim::SyntheticStream stream(55'000'000, true);
  for (std::size_t i = 0; i < kPackets; ++i) stream.Next(&packets[i * kTsPacketSize]);
  std::size_t valid = 0;
  const auto start = Clock::now();
  for (int pass = 0; pass < kPasses; ++pass) {
    for (std::size_t i = 0; i < kPackets; ++i) {
      const std::uint8_t* p = &packets[i * kTsPacketSize];
      const std::uint16_t pid = TsPid(p);
      if (pid == sim::SyntheticLayout::kVideoPid || pid == sim::SyntheticLayout::kAudioPid) {
        valid += sim::ReadSyntheticMark(p).has_value() ? 1 : 0;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // When no video or audio packet carried a readable mark, the function returns 0 instead of a
  // cost.
  if (valid == 0) return 0;
  const double bytes = static_cast<double>(kPackets * kPasses * kTsPacketSize);
  return seconds / (bytes / 1e9);
}

}  // namespace dvb::benche2e
