// dvbtap: a command-line host for device plug-ins. Loads one by path, opens a device, tunes it
// and writes the packets it delivers to a file or to standard output (see --help).
//
// Threads: the main thread drives the plug-in and watches the stop conditions; the plug-in's
// packet thread only copies packets into the queue; the writer thread empties the queue into
// the output and checks the stream.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "contract/dvb_plugin.h"
#include "platform/dynamic_library.h"
#include "tools/tap_options.h"
#include "tools/tap_stream.h"

namespace {

using namespace dvb;
using namespace dvb::tap;
using Clock = std::chrono::steady_clock;

// Exit codes from Run and main: 1 when a plug-in command returns other than DR_OK, 2 for
// command-line or device-choice errors, 3 for load, open or write failures.
constexpr int kExitCommandFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSystem = 3;
// 32768 packets of 188 bytes gives a ring of 6,160,384 bytes. When it is full, Push counts the
// packet as dropped instead of blocking the plug-in's thread.
constexpr std::size_t kQueuePackets = 32768;  // about 6 MB, a few seconds of a busy transponder
// The writer takes at most this many packets per Pop and per write, so its batch buffer holds 512
// × 188 = 96,256 bytes.
constexpr std::size_t kWriteBatch = 512;

static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");
// Set only by OnStopSignal. Run checks it before recording starts and on each pass of the record
// loop.
std::atomic<bool> stopRequested{false};
// atomic: set by the main thread around recording, read by the plug-in's packet thread.
std::atomic<TPacketQueue*> packetQueue{nullptr};

// Only stores to a lock-free atomic, which a signal handler may do. The record loop notices the
// stop within one 20 ms sleep.
extern "C" void OnStopSignal(int) {
  stopRequested.store(true);
}

// Runs on the plug-in's packet thread for each packet. With no queue installed the packet is
// discarded. A closed or full queue refuses it, and a full one also counts it as dropped.
void DVB_CALL OnPacket(const std::uint8_t* packet) {
  if (TPacketQueue* queue = packetQueue.load(std::memory_order_acquire)) queue->Push(packet);
}

// Prints only DN_LOG_MESSAGE notifications that carry a record. kLogError records are marked
// "error", and a null text prints as empty. Always answers 0.
std::int32_t DVB_CALL OnLog(std::uint32_t code, void* data) {
  if (code != DN_LOG_MESSAGE || data == nullptr) return 0;
  const auto* record = static_cast<const DvbLogRecord*>(data);
  std::fprintf(stderr, "dvbtap: plug-in%s: %s\n", record->Level == kLogError ? " error" : "",
               record->Text ? record->Text : "");
  return 0;
}

// Names a command code for failure messages; unknown codes print as the plain word "command".
const char* CommandName(std::uint32_t command) {
  switch (command) {
    case DC_GET_PLUGIN_INFO:
      return "DC_GET_PLUGIN_INFO";
    case DC_ENUM_DEVICES:
      return "DC_ENUM_DEVICES";
    case DC_SET_LOG_CALLBACK:
      return "DC_SET_LOG_CALLBACK";
    case DC_OPEN_DEVICE:
      return "DC_OPEN_DEVICE";
    case DC_CLOSE_DEVICE:
      return "DC_CLOSE_DEVICE";
    case DC_GET_DEVICE_NAME:
      return "DC_GET_DEVICE_NAME";
    case DC_SET_PID_FILTER:
      return "DC_SET_PID_FILTER";
    case DC_SET_TS_CALLBACK:
      return "DC_SET_TS_CALLBACK";
    case DC_TUNE:
      return "DC_TUNE";
    case DC_GET_SIGNAL:
      return "DC_GET_SIGNAL";
    case DC_SEND_DISEQC:
      return "DC_SEND_DISEQC";
    default:
      return "command";
  }
}

// The loaded plug-in and the one call path into it.
class Plugin {
 public:
  explicit Plugin(DvbDeviceControlFn control) : control_(control) {}
  // True on DR_OK; otherwise says which command failed with which result.
  bool Call(std::uint32_t command, void* param, const char* detail = "") const {
    const std::int32_t result = control_(command, param);
    if (result == DR_OK) return true;
    // detail follows the name with no separator, e.g. "DC_SET_PID_FILTER (add PID 256) failed:
    // result N".
    std::fprintf(stderr, "dvbtap: %s%s failed: result %d\n", CommandName(command), detail,
                 static_cast<int>(result));
    return false;
  }

 private:
  DvbDeviceControlFn control_;
};

// Empties the queue into the output until the queue is closed and empty, the byte limit is
// reached or the output fails.
class Writer {
 public:
  // The thread starts at once and reads the queue, so the queue must outlive this Writer.
  Writer(TPacketQueue& queue, int fd, std::uint64_t limit) : queue_(queue), fd_(fd), limit_(limit) {
    thread_ = std::thread([this] { Run(); });
  }
  // Joins rather than detaches, so destroying a Writer waits until Run returns: queue closed and
  // drained, limit reached, or write failed.
  ~Writer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Exact, because Run only ever writes whole packets.
  std::uint64_t Packets() const { return Bytes() / kTsPacketSize; }
  std::uint64_t Resyncs() const { return resyncs_.load(std::memory_order_relaxed); }
  bool LimitReached() const { return limitReached_.load(); }
  bool OutputGone() const { return outputGone_.load(); }
  bool Failed() const { return failed_.load(); }

 private:
  // A Pop that times out empty just waits again unless the queue is closed. A closed queue still
  // yields its remaining packets, so everything pushed before Close is written before the thread
  // ends.
  void Run() {
    std::vector<std::uint8_t> batch(kWriteBatch * kTsPacketSize);
    TStreamCheck check;
    for (;;) {
      std::size_t n = queue_.Pop(batch.data(), kWriteBatch, std::chrono::milliseconds(100));
      if (n == 0) {
        if (queue_.Closed()) return;
        continue;
      }
      if (limit_ > 0) {
        // Trims the batch to whole packets covering the limit. With limit 1000 and nothing written
        // yet, ceil(1000 / 188) = 6 packets, i.e. 1128 bytes, so the output can run up to 187
        // bytes over.
        const std::uint64_t left = limit_ - Bytes();
        n = std::min<std::uint64_t>(n, (left + kTsPacketSize - 1) / kTsPacketSize);
      }
      // Packets cut off by the limit are neither checked nor written.
      for (std::size_t i = 0; i < n; ++i) check.Check(batch.data() + i * kTsPacketSize);
      // Published after every batch so the main thread's progress line shows the count so far.
      resyncs_.store(check.Resyncs(), std::memory_order_relaxed);
      if (!WriteAll(batch.data(), n * kTsPacketSize)) return;
      bytes_.fetch_add(n * kTsPacketSize, std::memory_order_relaxed);
      if (limit_ > 0 && Bytes() >= limit_) {
        limitReached_.store(true);
        return;
      }
    }
  }

  // Loops over partial writes and retries on EINTR. main ignores SIGPIPE, so a vanished reader
  // shows up here as EPIPE, which marks the output gone without a message. Any other failure
  // prints errno and sets failed_, which Run turns into exit status 3.
  bool WriteAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (errno == EPIPE) {
          outputGone_.store(true);
        } else {
          std::fprintf(stderr, "dvbtap: cannot write the output: %s\n", std::strerror(errno));
          failed_.store(true);
        }
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  TPacketQueue& queue_;
  const int fd_;
  const std::uint64_t limit_;  // 0: none
  // atomic: written by the writer thread, read by the main thread for progress.
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> resyncs_{0};
  std::atomic<bool> limitReached_{false};
  std::atomic<bool> outputGone_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// Rate in Mbit/s is bytes × 8 / seconds / 1e6, so 6,000,000 bytes after 4 s gives 12.00. With
// ownLine false the line starts with a carriage return and has no newline, so each second
// overwrites the one before.
void PrintProgress(const char* what, const Writer& writer, const TPacketQueue& queue,
                   double seconds, bool ownLine) {
  const double rate = seconds > 0 ? static_cast<double>(writer.Bytes()) * 8 / seconds / 1e6 : 0;
  std::fprintf(stderr,
               "%sdvbtap: %s%.1f s, %llu bytes, %llu packets, %.2f Mbit/s, %llu resyncs, "
               "%llu dropped%s",
               ownLine ? "" : "\r", what, seconds, static_cast<unsigned long long>(writer.Bytes()),
               static_cast<unsigned long long>(writer.Packets()), rate,
               static_cast<unsigned long long>(writer.Resyncs()),
               static_cast<unsigned long long>(queue.Dropped()), ownLine ? "\n" : "");
}

// Falls back to the number itself when DeviceTypeText has no text for it.
std::string TypeText(std::uint16_t type) {
  const std::string_view text = DeviceTypeText(type);
  return text.empty() ? std::to_string(type) : std::string(text);
}

// Steps in order: load the plug-in, enumerate, then either list and return or choose a device.
// Next come opening the output and the device, then DiSEqC, tune and signal, each skipped once a
// step has failed. Recording follows when PIDs were given. Every path that reaches DC_OPEN_DEVICE
// also sends DC_CLOSE_DEVICE.
int Run(const TapOptions& options) {
  char resolved[PATH_MAX];
  // realpath resolves a relative path against the current folder and fails, setting errno, when
  // the file does not exist. The library is therefore loaded by absolute path.
  if (::realpath(options.plugin.c_str(), resolved) == nullptr) {
    std::fprintf(stderr, "dvbtap: cannot load '%s': %s\n", options.plugin.c_str(),
                 std::strerror(errno));
    return kExitSystem;
  }
  DynamicLibrary library;
  if (!library.Load(resolved)) {
    std::fprintf(stderr, "dvbtap: cannot load '%s': %s\n", resolved, library.Error().c_str());
    return kExitSystem;
  }
  // The single export through which every command goes; without it the library is refused.
  auto control = reinterpret_cast<DvbDeviceControlFn>(library.Symbol(kControlExportName));
  if (control == nullptr) {
    std::fprintf(stderr, "dvbtap: '%s' has no %s\n", resolved, kControlExportName);
    return kExitSystem;
  }
  const Plugin plugin(control);

  DvbDeviceList list{};
  if (!plugin.Call(DC_ENUM_DEVICES, &list)) return kExitCommandFailed;
  // Clamped so a Count larger than the Entries array cannot index past it.
  const std::uint32_t count = std::min<std::uint32_t>(list.Count, kMaxDevices);
  if (options.list) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const DvbDeviceEntry& e = list.Entries[i];
      // Entries with an empty id are skipped here and in the device choice below.
      if (ReadText(e.DeviceId).empty()) continue;
      std::printf("%s\t%s\t%s\n", ReadText(e.DeviceId).c_str(), TypeText(e.DeviceType).c_str(),
                  ReadText(e.Name).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : kExitSystem;
  }

  // The device: the one named, or the first listed.
  DvbOpenRequest open{};
  const DvbDeviceEntry* chosen = nullptr;
  // Takes the first entry with a non-empty id, and when --device was given it must also match that
  // id.
  for (std::uint32_t i = 0; i < count && chosen == nullptr; ++i) {
    const std::string id = ReadText(list.Entries[i].DeviceId);
    if (!id.empty() && (!options.device || *options.device == id)) chosen = &list.Entries[i];
  }
  if (chosen != nullptr) {
    open.DeviceType = options.type.value_or(chosen->DeviceType);
    std::memcpy(open.DeviceId, chosen->DeviceId, sizeof open.DeviceId);
  } else if (options.device && options.type) {
    open.DeviceType = *options.type;
    WriteText(open.DeviceId, *options.device);
  } else {
    std::fprintf(stderr, "dvbtap: %s\n",
                 options.device ? "the plug-in lists no such device (see --list, or give --type)"
                                : "the plug-in lists no device");
    return kExitUsage;
  }

  int fd = STDOUT_FILENO;
  // Without --pid nothing is recorded, so the output file is only created, and truncated, when
  // recording.
  const bool recording = !options.pids.empty();
  if (recording && options.out != "-") {
    fd = ::open(options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "dvbtap: cannot open '%s': %s\n", options.out.c_str(),
                   std::strerror(errno));
      return kExitSystem;
    }
  }

  // Set before the open so the plug-in's messages during the open reach stderr; its result is not
  // checked.
  control(DC_SET_LOG_CALLBACK, reinterpret_cast<void*>(&OnLog));
  if (!plugin.Call(DC_OPEN_DEVICE, &open)) {
    control(DC_CLOSE_DEVICE, nullptr);
    return kExitCommandFailed;
  }
  // Both buffers start zero-filled, so a failed command leaves empty text in the line below; their
  // results are ignored.
  DvbPluginInfo info{};
  char name[128] = {};
  control(DC_GET_PLUGIN_INFO, &info);
  control(DC_GET_DEVICE_NAME, name);
  std::fprintf(stderr, "dvbtap: opened %s (%s) of %s: %s\n", ReadText(open.DeviceId).c_str(),
               TypeText(open.DeviceType).c_str(), ReadText(info.Vendor).c_str(),
               ReadText(name).c_str());

  int status = 0;
  // DiSEqC goes before the tune and the signal read after it. status stays 0 only while every
  // earlier step has succeeded.
  if (options.diseqc) {
    DvbDiseqcCommand command = *options.diseqc;
    if (!plugin.Call(DC_SEND_DISEQC, &command)) status = kExitCommandFailed;
  }
  if (status == 0 && options.WantsTune()) {
    DvbTuneRequest request = options.TuneRequest();
    if (!plugin.Call(DC_TUNE, &request)) status = kExitCommandFailed;
  }
  if (status == 0 && options.signal) {
    DvbSignalInfo signal{};
    if (plugin.Call(DC_GET_SIGNAL, &signal)) {
      std::fprintf(stderr, "dvbtap: signal: level %u%%, quality %u%%\n",
                   static_cast<unsigned>(signal.Level), static_cast<unsigned>(signal.Quality));
    } else {
      status = kExitCommandFailed;
    }
  }

  std::vector<std::uint16_t> added;
  // A stop signal arriving during tuning skips recording altogether.
  if (status == 0 && recording && !stopRequested.load()) {
    TPacketQueue queue(kQueuePackets);
    // Declared after the queue, so it is destroyed, and its thread joined, before the queue goes.
    Writer writer(queue, fd, options.bytes.value_or(0));
    // Stored with release before the callback is installed, so the plug-in's thread, loading with
    // acquire, sees a fully built queue.
    packetQueue.store(&queue, std::memory_order_release);
    if (!plugin.Call(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(&OnPacket))) {
      status = kExitCommandFailed;
    }
    // added records only the PIDs the plug-in accepted, so the close sequence removes exactly
    // those. The first failure stops further adds.
    for (const std::uint16_t pid : options.pids) {
      if (status != 0) break;
      DvbPidRequest request{kPidActionAdd, pid};
      const std::string detail = " (add PID " + std::to_string(pid) + ")";
      if (plugin.Call(DC_SET_PID_FILTER, &request, detail.c_str())) {
        added.push_back(pid);
      } else {
        status = kExitCommandFailed;
      }
    }

    const auto start = Clock::now();
    const bool tty = ::isatty(STDERR_FILENO) == 1;
    double nextProgress = 1.0;
    // Polls every 20 ms, so a stop is noticed and --seconds overshoots by at most about one sleep.
    while (status == 0 && !stopRequested.load() && !writer.LimitReached() && !writer.OutputGone() &&
           !writer.Failed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (options.seconds && elapsed >= *options.seconds) break;
      // One progress line per whole second. A run shorter than a second prints none here, only the
      // final line.
      if (elapsed >= nextProgress) {
        PrintProgress("", writer, queue, elapsed, !tty);
        nextProgress += 1.0;
      }
    }
    // nextProgress above 1.0 means a carriage-return line was printed and still lacks its newline.
    if (tty && nextProgress > 1.0) std::fputc('\n', stderr);

    // The close sequence of a host: callback off, PIDs removed, device closed. Once the close
    // returns, the plug-in's packet thread has ended and the queue may go.
    control(DC_SET_TS_CALLBACK, nullptr);
    for (const std::uint16_t pid : added) {
      DvbPidRequest request{kPidActionRemove, pid};
      control(DC_SET_PID_FILTER, &request);
    }
    control(DC_CLOSE_DEVICE, nullptr);
    // Cleared after the close, when no more callbacks come. Close then lets the writer drain what
    // is left and return, and the join makes the final counts complete.
    packetQueue.store(nullptr, std::memory_order_release);
    queue.Close();
    writer.Join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    PrintProgress("done: ", writer, queue, elapsed, true);
    // Only a write error changes the status; reaching --bytes or losing the reader still ends with
    // 0.
    if (writer.Failed()) status = kExitSystem;
  } else {
    // Without recording, the device is closed right after the tune and signal steps.
    control(DC_CLOSE_DEVICE, nullptr);
  }
  if (fd != STDOUT_FILENO) ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped; options start at argv[1].
  const ParseResult parsed = ParseTapOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok) {
    std::fprintf(stderr, "dvbtap: %s\nTry 'dvbtap --help'.\n", parsed.error.c_str());
    return kExitUsage;
  }
  // Help is printed before any plug-in is loaded, whatever other options were given.
  if (parsed.options.help) {
    std::fputs(TapHelp().c_str(), stdout);
    return 0;
  }
  // SIGINT and SIGTERM only request a stop, so Run can still close the plug-in in order.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A reader that goes away is the end of the run, not of the process.
  ::signal(SIGPIPE, SIG_IGN);
  return Run(parsed.options);
}
