// The server's one process-wide status record, the traffic counters and their rates, and the
// link events that the core reports to one registered receiver (the window, or dvbdeviced).
//
// Core start-up happens on first use of ServerStatus(): program and plug-in folders, the default
// configuration path, the session lock, and a send queue of 2048 packets under RB_REJECT.
//
// Threads:
//   control thread   configuration, listeners, device open/close, rates, the receiver
//   session thread   SessionId, Mss, client address, last records, PID flags, events
//   sender thread    Mss (replacement), PID flags, SentBytes, ResetTraffic, send queue reads
//   packet thread    RecvBytes, PassedBytes, DroppedBytes, send queue writes
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "contract/dvb_plugin.h"
#include "platform/clock.h"
#include "server/core/ring_buffer.h"
#include "server/core/server_config.h"

namespace dvb {

class TTcpDvbServer;

// The event codes; both message parameters carry the code.
enum ServerEvent : int {
  EV_CLIENT_LINKED = 0,    // handshake done; the client address is set
  EV_CLIENT_UNLINKED = 1,  // the command link ended; SessionId and Mss are already 0
  EV_TUNED = 2,            // OP_TUNE executed; the last tune request is set
  EV_SIGNAL_READ = 3,      // OP_GET_SIGNAL executed; the last signal record is set
  EV_DISEQC_SENT = 4,      // OP_SEND_DISEQC executed; the last DiSEqC command is set
};
// The window message number that carries a ServerEvent (WM_USER + 132).
inline constexpr unsigned WM_SERVER_EVENT = 0x484;

// The receiver of the core's events. Events come from session threads.
class TServerEventReceiver {
 public:
  // Runs the handling of code on the receiver's own thread and returns once it is done, so the
  // receiver reads the records exactly as the event left them.
  virtual void HandleServerEvent(int code) = 0;
  // Hands code over for later handling on the receiver's thread, without waiting.
  virtual void PostServerEvent(int code) = 0;

 protected:
  ~TServerEventReceiver() = default;
};

struct TrafficCounters {
  // Bytes, 188 per packet. atomic: each written by one thread (Recv/Passed/Dropped by the
  // packet thread, Sent by the sender), reset by ResetTraffic, read anywhere.
  std::atomic<std::uint64_t> RecvBytes{0};
  std::atomic<std::uint64_t> PassedBytes{0};
  std::atomic<std::uint64_t> SentBytes{0};
  std::atomic<std::uint64_t> DroppedBytes{0};
  // atomic: written by ComputeRates (control thread) and ResetTraffic (sender or control).
  std::atomic<std::uint64_t> RecvSnapshot{0};
  std::atomic<std::uint64_t> PassedSnapshot{0};
  std::atomic<std::uint64_t> SentSnapshot{0};
  std::atomic<std::int64_t> RecvRate{0};  // KB/s over the last ComputeRates interval
  std::atomic<std::int64_t> PassedRate{0};
  std::atomic<std::int64_t> SentRate{0};
  std::atomic<Ticks> RateClock{0};  // time of the last ComputeRates or ResetTraffic
  // Diagnostics of the current stream, zeroed when a stream starts. atomic: sender writes.
  std::atomic<std::uint64_t> SendCalls{0};
  std::atomic<std::int32_t> LargestSend{0};
};

inline constexpr std::size_t kPidFlagCount = 8193;  // PIDs 0..8191 and 8192 = all PIDs
inline constexpr std::int32_t kInitialQueueBytes = 2048 * 188;

struct ServerStatusRecord {
  ServerStatusRecord();
  ServerStatusRecord(const ServerStatusRecord&) = delete;
  ServerStatusRecord& operator=(const ServerStatusRecord&) = delete;

  // Control thread only. Folders end with a separator.
  std::string ProgramFolder;
  std::string PluginFolder;  // ProgramFolder + "Devices/"
  std::string ConfigPath;    // the program's path with ".cfg"
  ServerConfig Config;

  // atomic: the session writes both at the handshake and clears them at its end; the sender
  // reads SessionId to admit a data link and may replace Mss.
  std::atomic<std::int32_t> SessionId{0};
  std::atomic<std::int32_t> Mss{0};

  // atomic, relaxed: set by OP_SET_PID_FILTER on the session thread, cleared when a session is
  // linked and by the sender at the end of a stream, read by the packet thread. A change
  // reaches the packet thread some time after the reply, with no ordering promise beyond that.
  std::array<std::atomic<std::uint8_t>, kPidFlagCount> PidFlags{};

  // Packet thread writes, sender reads, session and sender clear; its own lock.
  TRingBufferCS SendQueue{kInitialQueueBytes};
  TrafficCounters Traffic;

  // Held by a session from its check of SessionId to the sending of the new one, and at its
  // end from clearing SessionId until its data links have ended.
  std::mutex SessionLock;

  // The records the window shows. Written by the session thread; any thread reads a copy.
  std::string ClientAddress() const;
  void SetClientAddress(const std::string& address);
  DvbTuneRequest LastTuneRequest() const;
  void SetLastTuneRequest(const DvbTuneRequest& request);
  DvbSignalInfo LastSignal() const;
  void SetLastSignal(const DvbSignalInfo& signal);
  DvbDiseqcCommand LastDiseqc() const;
  void SetLastDiseqc(const DvbDiseqcCommand& command);

  // The open device's description and name, as the plug-in host keeps them.
  DvbPluginInfo PluginInfo() const;
  std::string PluginDeviceName() const;

  // atomic: set by the control thread (SetEventWindow), read by session threads.
  std::atomic<TServerEventReceiver*> EventWindow{nullptr};
  // atomic: true while StopListeners runs; events are then posted instead of handled.
  std::atomic<bool> StopInProgress{false};

  // The two listeners, created and destroyed by the control thread. A session holds only a
  // weak reference to the data listener of its own start.
  std::mutex ListenersLock;
  std::shared_ptr<TTcpDvbServer> CommandListener;  // guarded by ListenersLock
  std::shared_ptr<TTcpDvbServer> DataListener;     // guarded by ListenersLock

 private:
  mutable std::mutex recordsLock_;
  std::string clientAddress_;      // guarded by recordsLock_; not cleared at session end
  DvbTuneRequest lastTune_{};      // guarded by recordsLock_
  DvbSignalInfo lastSignal_{};     // guarded by recordsLock_
  DvbDiseqcCommand lastDiseqc_{};  // guarded by recordsLock_
};

// The record; the first call runs the core's start-up.
ServerStatusRecord& ServerStatus();

// Registers the receiver of the core's events (null: none). The receiver must stay valid until
// it is replaced and no session can still be running (after StopListeners).
void SetEventWindow(TServerEventReceiver* receiver);
// Hands code to the receiver: handled synchronously normally, posted while a stop of the
// listeners is in progress (the control thread may be the receiver's own thread, busy waiting
// for the session that raises the event). Nothing without a receiver.
void SendServerEvent(int code);

// KB/s for a byte delta over ms milliseconds: the delta divided by 1024 first (truncated), then
// scaled to a second and rounded to the nearest integer, halves to even; 0 when ms is 0.
std::int64_t RateKBps(std::uint64_t deltaBytes, std::int32_t ms);
// The three rates over the time since the rate clock, then snapshots and rate clock to now.
void ComputeRates();
void ComputeRatesAt(Ticks now);
// All four counters and the three snapshots to 0, the rate clock to now.
void ResetTraffic();
void ResetDroppedBytes();
// Bytes waiting in the send queue.
std::int32_t QueuedBytes();
// Clears all 8193 PID flags.
void ClearPidFlags();
// Sizes the send queue to Config.Net_TxBufPk packets (empties it when the size changes).
void SizeSendQueue();

}  // namespace dvb
