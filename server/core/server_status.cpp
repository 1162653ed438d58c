/*
 * Holds the process-wide status record and the helpers around it. The constructor derives the
 * program, plug-in and config paths and prepares the send queue; small records shared between
 * threads sit behind recordsLock_, and the traffic counters are relaxed atomics. ComputeRatesAt
 * turns the byte counters into KB/s by differencing them against snapshots taken at the previous
 * call, so each call measures only the interval since the one before; ResetTraffic restarts that
 * interval.
 */
#include "server/core/server_status.h"

#include <algorithm>
#include <cmath>

#include "platform/module_path.h"
#include "server/core/plugin_host.h"

namespace dvb {

ServerStatusRecord::ServerStatusRecord() {
  // The host outlives this record at program end, so that listeners still running then can
  // reach the plug-in while they are torn down.
  PluginHost();
  const std::string program = ProgramPath();
  ProgramFolder = FolderOf(program);
  PluginFolder = ProgramFolder + "Devices/";
  ConfigPath = ReplaceExtension(program, ".cfg");
  SendQueue.SetOverflowMode(RB_REJECT);
  // Starts the first rate interval at construction, so the first ComputeRates measures from here.
  Traffic.RateClock.store(NowTicks(), std::memory_order_relaxed);
}

std::string ServerStatusRecord::ClientAddress() const {
  std::lock_guard guard(recordsLock_);
  return clientAddress_;
}

void ServerStatusRecord::SetClientAddress(const std::string& address) {
  std::lock_guard guard(recordsLock_);
  clientAddress_ = address;
}

DvbTuneRequest ServerStatusRecord::LastTuneRequest() const {
  std::lock_guard guard(recordsLock_);
  return lastTune_;
}

void ServerStatusRecord::SetLastTuneRequest(const DvbTuneRequest& request) {
  std::lock_guard guard(recordsLock_);
  lastTune_ = request;
}

DvbSignalInfo ServerStatusRecord::LastSignal() const {
  std::lock_guard guard(recordsLock_);
  return lastSignal_;
}

void ServerStatusRecord::SetLastSignal(const DvbSignalInfo& signal) {
  std::lock_guard guard(recordsLock_);
  lastSignal_ = signal;
}

DvbDiseqcCommand ServerStatusRecord::LastDiseqc() const {
  std::lock_guard guard(recordsLock_);
  return lastDiseqc_;
}

void ServerStatusRecord::SetLastDiseqc(const DvbDiseqcCommand& command) {
  std::lock_guard guard(recordsLock_);
  lastDiseqc_ = command;
}

DvbPluginInfo ServerStatusRecord::PluginInfo() const {
  return PluginHost().PluginInfo();
}

std::string ServerStatusRecord::PluginDeviceName() const {
  return PluginHost().PluginDeviceName();
}

ServerStatusRecord& ServerStatus() {
  static ServerStatusRecord status;
  return status;
}

void SetEventWindow(TServerEventReceiver* receiver) {
  ServerStatus().EventWindow.store(receiver, std::memory_order_release);
}

void SendServerEvent(int code) {
  ServerStatusRecord& status = ServerStatus();
  TServerEventReceiver* const receiver = status.EventWindow.load(std::memory_order_acquire);
  if (receiver == nullptr) return;
  // While StopListeners runs, the event is only posted to the receiver instead of being handled on
  // the calling thread.
  if (status.StopInProgress.load(std::memory_order_acquire)) {
    receiver->PostServerEvent(code);
  } else {
    receiver->HandleServerEvent(code);
  }
}

std::int64_t RateKBps(std::uint64_t deltaBytes, std::int32_t ms) {
  // Zero elapsed milliseconds give a rate of 0 instead of a division by zero.
  if (ms == 0) return 0;
  // Whole kilobytes are taken before scaling, so 2047 bytes count as 1. Example: 2048000 bytes
  // over 500 ms give 2000 KB, then 4000 KB/s.
  const std::int64_t kb = static_cast<std::int64_t>(deltaBytes) / 1024;
  // std::nearbyint rounds under the current mode, which nobody here changes from
  // round-to-nearest-even.
  return static_cast<std::int64_t>(
      std::nearbyint(static_cast<double>(kb) * 1000.0 / static_cast<double>(ms)));
}

void ComputeRates() {
  ComputeRatesAt(NowTicks());
}

void ComputeRatesAt(Ticks now) {
  TrafficCounters& t = ServerStatus().Traffic;
  const Ticks since = t.RateClock.load(std::memory_order_relaxed);
  // Whole milliseconds, truncated, without the overflow of multiplying tick counts first.
  const Ticks elapsed = (now - since) / (kTicksPerSecond / 1000);
  // Capped so that a very long gap still fits the int32 that RateKBps takes.
  const auto ms = static_cast<std::int32_t>(std::min<Ticks>(elapsed, INT32_MAX));
  const std::uint64_t recv = t.RecvBytes.load(std::memory_order_relaxed);
  const std::uint64_t passed = t.PassedBytes.load(std::memory_order_relaxed);
  const std::uint64_t sent = t.SentBytes.load(std::memory_order_relaxed);
  // Each difference is the bytes since the previous snapshot; ResetTraffic zeroes counters and
  // snapshots together, so after it the difference starts at 0.
  t.RecvRate.store(RateKBps(recv - t.RecvSnapshot.load(std::memory_order_relaxed), ms),
                   std::memory_order_relaxed);
  t.PassedRate.store(RateKBps(passed - t.PassedSnapshot.load(std::memory_order_relaxed), ms),
                     std::memory_order_relaxed);
  t.SentRate.store(RateKBps(sent - t.SentSnapshot.load(std::memory_order_relaxed), ms),
                   std::memory_order_relaxed);
  t.RecvSnapshot.store(recv, std::memory_order_relaxed);
  t.PassedSnapshot.store(passed, std::memory_order_relaxed);
  t.SentSnapshot.store(sent, std::memory_order_relaxed);
  // Snapshots and clock move even when ms is 0, so the next interval starts now.
  t.RateClock.store(now, std::memory_order_relaxed);
}

void ResetTraffic() {
  TrafficCounters& t = ServerStatus().Traffic;
  t.RecvBytes.store(0, std::memory_order_relaxed);
  t.PassedBytes.store(0, std::memory_order_relaxed);
  t.SentBytes.store(0, std::memory_order_relaxed);
  // DroppedBytes has no snapshot or rate; ResetDroppedBytes clears it alone.
  t.DroppedBytes.store(0, std::memory_order_relaxed);
  t.RecvSnapshot.store(0, std::memory_order_relaxed);
  t.PassedSnapshot.store(0, std::memory_order_relaxed);
  t.SentSnapshot.store(0, std::memory_order_relaxed);
  t.RateClock.store(NowTicks(), std::memory_order_relaxed);
}

void ResetDroppedBytes() {
  ServerStatus().Traffic.DroppedBytes.store(0, std::memory_order_relaxed);
}

std::int32_t QueuedBytes() {
  return ServerStatus().SendQueue.UsedBytes();
}

void ClearPidFlags() {
  // Every flag goes to 0 with relaxed stores, so nothing orders them against other memory.
  for (auto& flag : ServerStatus().PidFlags) flag.store(0, std::memory_order_relaxed);
}

void SizeSendQueue() {
  ServerStatusRecord& status = ServerStatus();
  // Example: the default 2048 packets give 385024 bytes. A new size empties the queue; an
  // unchanged size keeps its content.
  status.SendQueue.SetCapacity(status.Config.Net_TxBufPk * 188);
}

}  // namespace dvb
