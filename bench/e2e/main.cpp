// bench_e2e: the whole chain measured end to end, with a plain TCP copy as the reference.
//
//   tuner plug-in (Dev_Sim or Dev_Feed) -> dvbdeviced (its own process) -> loopback TCP
//   -> Dev_Remote.int (in this process) -> the host's packet callback (checks every packet)
//
// Prints tables, asserts nothing. The server runs as a child process so that its CPU time and
// memory are its own; the client's are this process's. See --help.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/chain_run.h"
#include "bench/e2e/plain_tcp.h"
#include "bench/e2e/process_stats.h"

namespace {

using namespace dvb::benche2e;

// Run lengths in seconds for the full-speed and the paced runs, and how many idle round trips to
// time; the defaults match the help text, and --quick overwrites all three at once.
struct Options {
  double throughputSeconds = 10;
  double loadSeconds = 60;
  int roundTrips = 10000;
};

void PrintHelp() {
  std::printf(
      "Usage: bench_e2e [--throughput-seconds N] [--seconds N] [--round-trips N] [--quick]\n"
      "\n"
      "Measures the whole chain: a tuner plug-in in dvbdeviced (a child process), loopback TCP,\n"
      "Dev_Remote.int in this process, and a host packet callback that checks every packet.\n"
      "\n"
      "  --throughput-seconds N  length of each full-speed run (default 10)\n"
      "  --seconds N             length of each 55 Mbit/s run (default 60)\n"
      "  --round-trips N         DC_GET_SIGNAL round trips to time (default 10000)\n"
      "  --quick                 3 s, 5 s and 2000 round trips: a smoke run, not for figures\n"
      "\n"
      "Throughput: Dev_Sim at full speed (synthetic stream, all PIDs), once with the server's\n"
      "default send size (MSS 1460) and once with MSS 65535, then Dev_Feed at full speed (a\n"
      "tuner that costs almost nothing), also with MSS 65535 and a send queue of 16384 packets;\n"
      "each followed by the same bytes over plain loopback TCP (writes of the server's send\n"
      "size, and of 64 KiB).\n"
      "Realistic load: Dev_Sim paced at 55 Mbit/s, then Dev_Feed (stamped packets) at 55 Mbit/s\n"
      "for the latency from the tuner's callback to the host's.\n"
      "Command round trip: DC_GET_SIGNAL through Dev_Remote, idle and while streaming.\n"
      "Memory: peak resident size of dvbdeviced, and what Dev_Remote.int adds to its host.\n");
}

// Returns false on an unknown option or on a value option given last with nothing after it. --help
// only sets the flag, so a bad option after it still fails. Options apply in order: "--seconds 20
// --quick" ends with 5 s, while "--quick --seconds 20" keeps 20.
bool ParseOptions(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but is the last argument fails this test and falls through to
    // the error branch.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--quick") {
      options = Options{3, 5, 2000};
    } else if (arg == "--throughput-seconds" && hasValue) {
      options.throughputSeconds = std::atof(argv[++i]);
    } else if (arg == "--seconds" && hasValue) {
      options.loadSeconds = std::atof(argv[++i]);
    } else if (arg == "--round-trips" && hasValue) {
      options.roundTrips = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "bench_e2e: unknown or incomplete option \"%s\" (see --help)\n",
                   arg.c_str());
      return false;
    }
  }
  // atof and atoi give 0 for text that is not a number, so this check also rejects "--seconds
  // abc".
  if (options.throughputSeconds <= 0 || options.loadSeconds <= 0 || options.roundTrips <= 0) {
    std::fprintf(stderr, "bench_e2e: durations and counts must be above 0\n");
    return false;
  }
  return true;
}

// Formats with a fixed number of decimals for the table cells, e.g. Fixed(1234.56, 0) gives
// "1235".
std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The widths here match the header and dash rows printed in ThroughputSection; each dash run is
// the column width plus two for the blanks around the cell (42 gives 44).
void PrintThroughputRow(const char* path, double mbps, double ratio, const std::string& drops,
                        const std::string& lost, double serverCpuPerGb, double clientCpuPerGb) {
  std::printf("| %-42s | %8s | %5s | %-16s | %-13s | %10s | %10s |\n", path, Fixed(mbps, 0).c_str(),
              Fixed(ratio, 2).c_str(), drops.c_str(), lost.c_str(),
              Fixed(serverCpuPerGb, 2).c_str(), Fixed(clientCpuPerGb, 2).c_str());
}

// For example 120 drops at a DropPercent of 0.06 print as "120 (0.1%)".
std::string Drops(const ChainResult& r) {
  return std::to_string(r.serverDrops) + " (" + Fixed(r.DropPercent(), 1) + "%)";
}

// Fills the "lost / damaged" column, e.g. 3 lost and 0 damaged print as "3 / 0".
std::string Lost(const ChainResult& r) {
  return std::to_string(r.hostLost) + " / " + std::to_string(r.hostDamaged);
}

// The feeder with the largest send size and a queue of 3 MB instead of 385 KB.
ChainSetup BigQueue(double seconds) {
  ChainSetup setup = ChainSetup::FeedFullSpeed(65535, seconds);
  // 16384 transport-stream packets of 188 bytes are 3,080,192 bytes.
  setup.queuePackets = 16384;
  return setup;
}

// Each row runs the chain once, then copies exactly the chain's byte count over plain TCP, so the
// chain and its references move the same amount of data. A failed chain run prints one failure
// line and skips its references and its memory note. CPU per GB uses the chain's bytes for every
// row, including the references.
void ThroughputSection(const char* self, const Options& options, TChainRunner& runner) {
  std::printf("\n## Throughput: tuner at full speed, all PIDs, %g s per run\n\n",
              options.throughputSeconds);
  std::printf("| %-42s | %8s | %5s | %-16s | %-13s | %10s | %10s |\n", "path", "Mbit/s", "ratio",
              "server drops", "lost / damaged", "server s/GB", "client s/GB");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(44, '-').c_str(),
              std::string(10, '-').c_str(), std::string(7, '-').c_str(),
              std::string(18, '-').c_str(), std::string(15, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str());
  struct Row {
    const char* name;
    ChainSetup setup;
    std::vector<int> writes;  // plain TCP write sizes to compare with, 64 KiB last
  };
  const Row rows[] = {
      {"Dev_Sim, MSS 1460", ChainSetup::SimFullSpeed(0, options.throughputSeconds), {1460, 65536}},
      {"Dev_Sim, MSS 65535", ChainSetup::SimFullSpeed(65535, options.throughputSeconds), {65536}},
      {"Dev_Feed, MSS 1460", ChainSetup::FeedFullSpeed(0, options.throughputSeconds), {65536}},
      {"Dev_Feed, MSS 65535, 16384-pk queue", BigQueue(options.throughputSeconds), {65536}},
  };
  for (const Row& row : rows) {
    const std::string name = std::string("chain: ") + row.name;
    ChainResult chain;
    if (!runner.Run(row.setup, chain)) {
      std::printf("| %-42s | failed: %s\n", name.c_str(), chain.error.c_str());
      continue;
    }
    // For example 5e9 bytes give 5 GB, and 2.5 s of server CPU then shows as 0.50 s/GB.
    const double gb = static_cast<double>(chain.bytes) / 1e9;
    std::vector<std::pair<std::string, CopyResult>> references;
    for (const int write : row.writes) {
      references.emplace_back("plain TCP, " + std::to_string(write) + "-byte writes",
                              CopyOverLoopback(self, chain.bytes, write));
    }
    // The ratio is taken against the last reference, which is why each Row lists 64 KiB last.
    const CopyResult& plain = references.back().second;
    // Bits over seconds: 5e9 bytes in 2 s give 20000 Mbit/s. A failed copy leaves 0, and the
    // chain's ratio then prints as 0.
    const double plainMbps =
        plain.ok ? static_cast<double>(plain.bytes) * 8 / plain.seconds / 1e6 : 0;
    PrintThroughputRow(name.c_str(), chain.Mbps(), plainMbps > 0 ? chain.Mbps() / plainMbps : 0,
                       Drops(chain), Lost(chain), chain.serverCpu / gb, chain.clientCpu / gb);
    for (const auto& [label, copy] : references) {
      if (!copy.ok) {
        std::printf("| %-42s | failed\n", label.c_str());
        continue;
      }
      const double mbps = static_cast<double>(copy.bytes) * 8 / copy.seconds / 1e6;
      // Reference rows are also given as a ratio to the 64 KiB copy, so that row itself shows
      // 1.00.
      PrintThroughputRow(label.c_str(), mbps, mbps / plainMbps, "-", "-", copy.senderCpu / gb,
                         copy.receiverCpu / gb);
    }
    // Kept by the runner and printed later by PrintMemory in main.
    runner.NoteServerPeak(std::string(row.name) + " at full speed", chain.serverPeakKiB);
  }
  std::printf(
      "\nratio: Mbit/s over the plain TCP copy of the same bytes with 64 KiB writes.\n"
      "server drops: packets the tuner made (from the first to the last one seen) that\n"
      "never reached the wire: the server's queue was full. lost: packets that reached the\n"
      "wire but not the callback intact (up to 6 may still wait in the receiver: below its\n"
      "1024-byte read threshold, or a partial packet). damaged: packets the callback got\n"
      "without sync byte, with a wrong mark or content, on a PID the stream does not have, or\n"
      "out of order.\n"
      "The client's s/GB include the bench's own check of every packet: %.2f s/GB of it.\n",
      CheckCostSecondsPerGb());
}

// Runs Dev_Sim first and Dev_Feed second, both paced at 55 Mbit/s, and times round trips during
// each run. Only the feeder's packets carry a stamp, so only its row has latency figures. CPU % is
// CPU seconds over wall seconds: 6 s of CPU in a 60 s run prints 10.0.
void LoadSection(const Options& options, TChainRunner& runner) {
  std::printf("\n## Realistic load: 55 Mbit/s, all PIDs, %g s per run\n\n", options.loadSeconds);
  std::printf("| %-26s | %6s | %8s | %8s | %-16s | %-13s | %-30s |\n", "tuner", "Mbit/s",
              "server %", "client %", "server drops", "lost / damaged",
              "latency median / p99 / max ms");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(8, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str(),
              std::string(18, '-').c_str(), std::string(15, '-').c_str(),
              std::string(32, '-').c_str());
  for (const bool feed : {false, true}) {
    ChainSetup setup = feed ? ChainSetup::FeedPaced(55'000'000, options.loadSeconds)
                            : ChainSetup::SimPaced(55'000'000, options.loadSeconds);
    // Capped at 2000, whatever --round-trips asks for.
    setup.roundTripsWhileStreaming = std::min(options.roundTrips, 2000);
    ChainResult r;
    const char* name = feed ? "Dev_Feed, stamped packets" : "Dev_Sim, synthetic stream";
    if (!runner.Run(setup, r)) {
      std::printf("| %-26s | failed (%s)\n", name, r.error.c_str());
      continue;
    }
    // The runner gives microseconds; dividing by 1000 prints milliseconds, so 1530 µs shows as
    // "1.53".
    const std::string latency = feed ? Fixed(r.latencyMedianUs / 1000, 2) + " / " +
                                           Fixed(r.latencyP99Us / 1000, 2) + " / " +
                                           Fixed(r.latencyMaxUs / 1000, 2)
                                     : "-";
    std::printf("| %-26s | %6s | %8s | %8s | %-16s | %-13s | %-30s |\n", name,
                Fixed(r.Mbps(), 1).c_str(), Fixed(100 * r.serverCpu / r.seconds, 1).c_str(),
                Fixed(100 * r.clientCpu / r.seconds, 1).c_str(), Drops(r).c_str(), Lost(r).c_str(),
                latency.c_str());
    runner.NoteServerPeak(std::string(name) + " at 55 Mbit/s", r.serverPeakKiB);
    // Printed later by PrintRoundTrips, together with the idle figures.
    runner.NoteRoundTrips(std::string("while streaming 55 Mbit/s (") + name + ")", r.roundTrips);
  }
  std::printf(
      "\nCPU %%: CPU time over wall time (100%% = one core). Latency: from the stamp the\n"
      "feeder writes just before its packet callback to the host's packet callback.\n");
}

}  // namespace

// The program also runs as the plain TCP sender: CopyOverLoopback starts it again with exactly
// four arguments after the program name. That check comes first because ParseOptions would reject
// "--tcp-sender". Exit codes: 2 for bad options, 1 when the work folder or the runner's
// preparation fails.
int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--tcp-sender") == 0) {
    return RunTcpSender(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10),
                        std::atoi(argv[4]));
  }
  Options options;
  bool help = false;
  if (!ParseOptions(argc, argv, options, help)) return 2;
  if (help) {
    PrintHelp();
    return 0;
  }

  // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the path of the new
  // folder; data() gives a writable buffer.
  std::string pattern = std::filesystem::temp_directory_path().string() + "/bench_e2e_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "bench_e2e: cannot make a work folder\n");
    return 1;
  }
  int status = 0;
  {
    TChainRunner runner(pattern);
    std::printf("# End-to-end benchmarks\n\nmachine: %s\n", MachineDescription().c_str());
    if (!runner.Prepare()) {
      std::fprintf(stderr, "bench_e2e: %s\n", runner.Error().c_str());
      status = 1;
    } else {
      const char* self = "/proc/self/exe";
      // Resolves the link to the running binary, so the spawned copy gets a real path.
      std::string selfPath = std::filesystem::read_symlink(self).string();
      // The round-trip and memory tables come last because they gather notes left by both
      // sections.
      ThroughputSection(selfPath.c_str(), options, runner);
      LoadSection(options, runner);
      runner.IdleRoundTrips(options.roundTrips);
      runner.PrintRoundTrips();
      runner.PrintMemory();
    }
  }
  // The error_code overload does not throw; a failed removal does not change the exit status.
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return status;
}
