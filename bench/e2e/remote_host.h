// The benchmarks' viewing application: a copy of Dev_Remote.int loaded like any device plug-in,
// and a packet callback that checks every packet it is given and keeps count.
//
// The callback knows two kinds of stream: Dev_Sim's synthetic stream (its marks say which packet
// of the stream each one is) and Dev_Feed's stamped packets (they also say when they left the
// feeder). With every PID on, a gap in the numbering is a packet that never arrived.
//
// Threads: the callback runs on the plug-in's receiving thread; it is the only writer of the
// counters. The benchmark thread reads the atomic counters at any time, and the latency
// histogram only after the close, which ends the receiving thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/dvb_plugin.h"
#include "platform/dynamic_library.h"

namespace dvb::benche2e {

enum class StreamKind { kSynthetic, kFeed };

struct HostSnapshot {
  std::uint64_t packets = 0;     // packets handed to the callback
  std::uint64_t notWhole = 0;    // without the sync byte
  std::uint64_t damaged = 0;     // a marked packet whose mark or content is wrong
  std::uint64_t outOfOrder = 0;  // a number not above the one before
  std::uint64_t numbered = 0;    // last number - first number + 1: what the source made meanwhile
};

// Latency from the feeder's stamp to the host callback, in 10-microsecond steps.
class LatencyHistogram {
 public:
  static constexpr std::int64_t kStepNs = 10'000;
  static constexpr std::size_t kSteps = 200'000;  // up to 2 s; later ones count in the last step

  LatencyHistogram() : counts_(kSteps, 0) {}
  void Add(std::int64_t ns);
  void Clear();
  std::uint64_t Count() const { return count_; }
  // Microseconds below which the given fraction of the samples lie (step resolution).
  double QuantileUs(double fraction) const;
  double MaxUs() const { return static_cast<double>(maxNs_) / 1000.0; }

 private:
  std::vector<std::uint32_t> counts_;
  std::uint64_t count_ = 0;
  std::int64_t maxNs_ = 0;
};

// The one checker behind the callback (the contract's callback carries no context).
class HostChecker {
 public:
  static HostChecker& Instance();
  static void DVB_CALL Callback(const std::uint8_t* packet);

  // Before the open: what to expect, and everything back to zero.
  void Reset(StreamKind kind);
  HostSnapshot Snapshot() const;
  // Latency samples are taken only while recording is on (the callback thread reads the flag).
  void RecordLatency(bool on) { recordLatency_.store(on, std::memory_order_relaxed); }
  // After the close.
  const LatencyHistogram& Latency() const { return latency_; }

 private:
  void Check(const std::uint8_t* packet);
  void Numbered(std::uint64_t number);

  StreamKind kind_ = StreamKind::kSynthetic;  // set before the open
  std::atomic<bool> recordLatency_{false};
  // Written by the callback thread only; atomic so that the benchmark reads them mid-stream.
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> notWhole_{0};
  std::atomic<std::uint64_t> damaged_{0};
  std::atomic<std::uint64_t> outOfOrder_{0};
  std::atomic<std::uint64_t> firstNumber_{0};
  std::atomic<std::uint64_t> lastNumber_{0};
  std::atomic<bool> numberedYet_{false};
  LatencyHistogram latency_;  // callback thread until the close
};

class TRemoteHost {
 public:
  // Copies the built Dev_Remote.int into folder (which must exist).
  TRemoteHost(std::string folder, const std::string& modulePath);
  ~TRemoteHost();
  TRemoteHost(const TRemoteHost&) = delete;
  TRemoteHost& operator=(const TRemoteHost&) = delete;

  bool Load();
  void Unload();
  // Writes Dev_Remote.cfg: one server on 127.0.0.1 with these ports and MSS wish.
  void PointAt(int commandPort, int dataPort, int optPktSize) const;

  std::int32_t Open();  // device "0", with the checker's callback
  std::int32_t Tune(std::uint32_t frequencyKHz);
  std::int32_t SetPid(std::uint16_t action, std::uint16_t pid);
  std::int32_t Signal(DvbSignalInfo& signal);
  std::int32_t Close();  // the close sequence of a host

  // Adds PID 8192 and waits for the first packet (at most 5 s).
  bool EnableAllPids();

 private:
  std::string folder_;
  DynamicLibrary library_;
  DvbDeviceControlFn control_ = nullptr;
};

}  // namespace dvb::benche2e
