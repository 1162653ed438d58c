/*
 * Acts as the host of Dev_Remote.int. TRemoteHost copies the plug-in into a work folder, writes
 * Dev_Remote.cfg beside it, loads it, and then drives every request through its single control
 * export. Load must come before any request, because control_ stays null until then. Open
 * registers the static HostChecker::Callback, which forwards each packet to the one process-wide
 * checker. The checker validates packets according to the stream kind set by Reset, counts them,
 * follows their sequence numbers and, when asked, records latency.
 */
#include "bench/e2e/remote_host.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/e2e/feed_packet.h"
#include "devices/sim/synthetic_stream.h"

namespace dvb::benche2e {
namespace {

using Clock = std::chrono::steady_clock;

// The log callback prints only error-level records, shows a null text as empty and returns 0 for
// every notice.
std::int32_t DVB_CALL PrintErrors(std::uint32_t code, void* data) {
  if (code != DN_LOG_MESSAGE || data == nullptr) return 0;
  const auto* record = static_cast<const DvbLogRecord*>(data);
  if (record->Level == kLogError) {
    std::fprintf(stderr, "Dev_Remote: %s\n", record->Text != nullptr ? record->Text : "");
  }
  return 0;
}

// A load followed by a store, not fetch_add: each counter has one writer, the callback thread, so
// no increment is lost, and readers still see whole values.
void Bump(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

// ---- LatencyHistogram -----------------------------------------------------------------------

void LatencyHistogram::Add(std::int64_t ns) {
  // Negative gaps count as 0. 25,300 ns falls in step 2, and anything from 2 s up falls in the
  // last step, 199,999; maxNs_ keeps the exact largest value.
  if (ns < 0) ns = 0;
  const auto step = static_cast<std::size_t>(ns / kStepNs);
  ++counts_[step < kSteps ? step : kSteps - 1];
  ++count_;
  if (ns > maxNs_) maxNs_ = ns;
}

void LatencyHistogram::Clear() {
  std::fill(counts_.begin(), counts_.end(), 0);
  count_ = 0;
  maxNs_ = 0;
}

// Returns the upper edge of the first step where the running count passes floor(fraction × count).
// With 1000 samples and 0.99, the wanted count is 990; if steps 0 to 4 hold 991 samples, the
// result is 5 × 10 µs = 50 µs. Only a fraction of 1 or more fails to pass and falls back to the
// maximum.
double LatencyHistogram::QuantileUs(double fraction) const {
  if (count_ == 0) return 0;
  const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(count_));
  std::uint64_t seen = 0;
  for (std::size_t step = 0; step < kSteps; ++step) {
    seen += counts_[step];
    if (seen > wanted) return static_cast<double>((step + 1) * kStepNs) / 1000.0;
  }
  return MaxUs();
}

// ---- HostChecker ----------------------------------------------------------------------------

HostChecker& HostChecker::Instance() {
  // A function-local static: one checker, built on first use, with thread-safe initialisation.
  static HostChecker checker;
  return checker;
}

void DVB_CALL HostChecker::Callback(const std::uint8_t* packet) {
  Instance().Check(packet);
}

// kind_ and the histogram are plain fields, so this must run while no callback can run.
void HostChecker::Reset(StreamKind kind) {
  kind_ = kind;
  for (auto* counter :
       {&packets_, &notWhole_, &damaged_, &outOfOrder_, &firstNumber_, &lastNumber_}) {
    counter->store(0);
  }
  numberedYet_.store(false);
  recordLatency_.store(false);
  latency_.Clear();
}

HostSnapshot HostChecker::Snapshot() const {
  HostSnapshot s;
  s.packets = packets_.load(std::memory_order_relaxed);
  s.notWhole = notWhole_.load(std::memory_order_relaxed);
  s.damaged = damaged_.load(std::memory_order_relaxed);
  s.outOfOrder = outOfOrder_.load(std::memory_order_relaxed);
  // The acquire pairs with the release in Numbered, so first and last are read only after they are
  // set. For example, first 100 and last 1099 give 1000 numbered.
  if (numberedYet_.load(std::memory_order_acquire)) {
    s.numbered = lastNumber_.load(std::memory_order_relaxed) -
                 firstNumber_.load(std::memory_order_relaxed) + 1;
  }
  return s;
}

// The first number sets both ends. A later number not above the last one, a duplicate included,
// counts as out of order and leaves the range alone. Gaps show up as numbered exceeding the
// packets received in order.
void HostChecker::Numbered(std::uint64_t number) {
  if (!numberedYet_.load(std::memory_order_relaxed)) {
    firstNumber_.store(number, std::memory_order_relaxed);
    lastNumber_.store(number, std::memory_order_relaxed);
    numberedYet_.store(true, std::memory_order_release);
    return;
  }
  if (number <= lastNumber_.load(std::memory_order_relaxed)) {
    Bump(outOfOrder_);
    return;
  }
  lastNumber_.store(number, std::memory_order_relaxed);
}

void HostChecker::Check(const std::uint8_t* packet) {
  // Every packet is counted, bad ones too, so packets minus the failures is what arrived whole.
  Bump(packets_);
  if (packet[0] != kTsSync) {
    Bump(notWhole_);
    return;
  }
  if (kind_ == StreamKind::kFeed) {
    // The clock is read before the mark is parsed, so the parsing time is not part of the latency.
    const std::int64_t now = feed::MonotonicNs();
    feed::FeedMark mark{};
    if (!feed::ReadFeedPacket(packet, mark)) {
      Bump(damaged_);
      return;
    }
    if (recordLatency_.load(std::memory_order_relaxed)) latency_.Add(now - mark.stampNs);
    Numbered(mark.sequence);
    return;
  }
  const std::uint16_t pid = TsPid(packet);
  // The table PIDs carry no mark; they are accepted without a number.
  if (pid == sim::kPatPid || pid == sim::kSdtPid || pid == sim::SyntheticLayout::kPmtPid) return;
  if (pid != sim::SyntheticLayout::kVideoPid && pid != sim::SyntheticLayout::kAudioPid) {
    Bump(damaged_);  // the stream has no such PID: a packet cut from the wrong place
    return;
  }
  const std::optional<sim::SyntheticMark> mark = sim::ReadSyntheticMark(packet);
  if (!mark) {
    Bump(damaged_);
    return;
  }
  Numbered(mark->streamPacket);
}

// ---- TRemoteHost ----------------------------------------------------------------------------

TRemoteHost::TRemoteHost(std::string folder, const std::string& modulePath)
    : folder_(std::move(folder)) {
  // Copy errors are ignored here; a missing copy shows up as Load failing.
  std::error_code ignored;
  std::filesystem::copy_file(modulePath, folder_ + "/Dev_Remote.int",
                             std::filesystem::copy_options::overwrite_existing, ignored);
}

TRemoteHost::~TRemoteHost() {
  Unload();
}

bool TRemoteHost::Load() {
  if (!library_.Load(folder_ + "/Dev_Remote.int")) {
    std::fprintf(stderr, "cannot load %s/Dev_Remote.int: %s\n", folder_.c_str(),
                 library_.Error().c_str());
    return false;
  }
  control_ = reinterpret_cast<DvbDeviceControlFn>(library_.Symbol(kControlExportName));
  // A module without the export makes Load fail, with the library still loaded until Unload.
  return control_ != nullptr;
}

// Close is sent only while control_ is set; it is then cleared, so the destructor's second Unload
// skips Close.
void TRemoteHost::Unload() {
  if (control_ != nullptr) Close();
  control_ = nullptr;
  library_.Release();
}

void TRemoteHost::PointAt(int commandPort, int dataPort, int optPktSize) const {
  // The temporary stream flushes and closes at the end of this statement.
  std::ofstream(folder_ + "/Dev_Remote.cfg")
      << "[Server1]\nDeviceType=DVBS\nDeviceName=Bench\nServerAddr=127.0.0.1\nServerPort="
      << commandPort << "\nDataTxPort=" << dataPort << "\nOptPktSize=" << optPktSize << "\n";
}

std::int32_t TRemoteHost::Open() {
  // Set before the open so errors during the open are printed too.
  control_(DC_SET_LOG_CALLBACK, reinterpret_cast<void*>(&PrintErrors));
  DvbOpenRequest request{};
  request.DeviceType = DT_DVBS;
  WriteText(request.DeviceId, "0");
  const std::int32_t result = control_(DC_OPEN_DEVICE, &request);
  if (result != DR_OK) return result;
  // A failed open is returned as is; otherwise the result is that of installing the callback.
  return control_(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(&HostChecker::Callback));
}

std::int32_t TRemoteHost::Tune(std::uint32_t frequencyKHz) {
  DvbTuneRequest request{};
  request.Frequency = frequencyKHz;
  request.SymbolRate = 27500;
  request.Polarity = kPolarityHorizontal;
  return control_(DC_TUNE, &request);
}

std::int32_t TRemoteHost::SetPid(std::uint16_t action, std::uint16_t pid) {
  DvbPidRequest request{action, pid};
  return control_(DC_SET_PID_FILTER, &request);
}

std::int32_t TRemoteHost::Signal(DvbSignalInfo& signal) {
  return control_(DC_GET_SIGNAL, &signal);
}

// The callback is detached first, then all PIDs are removed, then the device is closed; only the
// close's result is returned.
std::int32_t TRemoteHost::Close() {
  control_(DC_SET_TS_CALLBACK, nullptr);
  SetPid(kPidActionRemove, kPidAll);
  return control_(DC_CLOSE_DEVICE, nullptr);
}

// Relies on Reset having zeroed the packet counter. It polls every 1 ms until the first packet
// arrives, and gives up after 5 s.
bool TRemoteHost::EnableAllPids() {
  if (SetPid(kPidActionAdd, kPidAll) != DR_OK) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (HostChecker::Instance().Snapshot().packets == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dvb::benche2e
