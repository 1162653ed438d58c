// One run of the whole chain: dvbdeviced with a tuner plug-in, Dev_Remote.int in this process,
// every PID on; CPU time of both sides over a measured stretch, the exact packet accounting of
// the whole run once the flow has stopped, and round trips of DC_GET_SIGNAL.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/e2e/remote_host.h"
#include "bench/e2e/server_process.h"

namespace dvb::benche2e {

struct ChainSetup {
  bool feeder = false;        // Dev_Feed instead of Dev_Sim
  std::string tunerSettings;  // the plug-in's settings file
  int optPktSize = 0;         // Dev_Remote's MSS wish (0: the server's 1460)
  int queuePackets = 0;       // the server's Net_TxBufPk (0: its default)
  double seconds = 10;        // the measured stretch
  double warmupSeconds = 1;   // streaming before it
  int roundTripsWhileStreaming = 0;

  static ChainSetup SimFullSpeed(int optPktSize, double seconds);
  static ChainSetup SimPaced(std::int64_t bitrate, double seconds);
  static ChainSetup FeedPaced(std::int64_t bitrate, double seconds);
  static ChainSetup FeedFullSpeed(int optPktSize, double seconds);
};

struct RoundTrips {
  int count = 0;
  double medianUs = 0;
  double p99Us = 0;
  double maxUs = 0;
};

struct ChainResult {
  std::string error;
  // The measured stretch.
  double seconds = 0;
  std::uint64_t bytes = 0;  // delivered to the callback
  double serverCpu = 0;     // CPU seconds of dvbdeviced
  double clientCpu = 0;     // CPU seconds of this process
  // The whole run, counted after the flow stopped.
  std::uint64_t numbered = 0;     // packets the tuner made from the first to the last seen
  std::uint64_t serverDrops = 0;  // of those, never on the wire
  std::uint64_t hostLost = 0;     // on the wire, not at the callback intact
  std::uint64_t hostDamaged = 0;  // at the callback without sync, damaged or out of order
  long serverPeakKiB = 0;         // VmHWM of dvbdeviced
  double latencyMedianUs = 0;
  double latencyP99Us = 0;
  double latencyMaxUs = 0;
  RoundTrips roundTrips;  // while streaming

  double Mbps() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0; }
  double DropPercent() const {
    return numbered > 0 ? 100.0 * static_cast<double>(serverDrops) / static_cast<double>(numbered)
                        : 0;
  }
};

class TChainRunner {
 public:
  // folder: an empty work folder, removed by the caller.
  explicit TChainRunner(std::string folder);

  // Notes this process's resident size, then loads Dev_Remote.int.
  bool Prepare();
  bool Run(const ChainSetup& setup, ChainResult& result);
  // DC_GET_SIGNAL while linked and tuned with no PID on.
  void IdleRoundTrips(int count);

  void NoteServerPeak(const std::string& what, long kib) { peaks_.emplace_back(what, kib); }
  void NoteRoundTrips(const std::string& what, const RoundTrips& r) {
    trips_.emplace_back(what, r);
  }
  void PrintRoundTrips() const;
  void PrintMemory() const;
  const std::string& Error() const { return error_; }

 private:
  bool StartLinked(const ServerPlugin& plugin, int optPktSize, ChainResult& result);
  RoundTrips TimeRoundTrips(int count);

  std::string folder_;
  TServerProcess server_;
  TRemoteHost host_;
  std::string error_;
  long rssBeforeKiB_ = -1;  // this process before Dev_Remote.int was loaded
  long rssAfterKiB_ = -1;   // this process while it first streamed
  std::vector<std::pair<std::string, long>> peaks_;
  std::vector<std::pair<std::string, RoundTrips>> trips_;
};

// CPU seconds per GB that the host callback's own check of the synthetic stream costs.
double CheckCostSecondsPerGb();

}  // namespace dvb::benche2e
