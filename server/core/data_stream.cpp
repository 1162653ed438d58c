#include "server/core/data_stream.h"

#include <chrono>
#include <thread>
#include <vector>

#include "contract/link_protocol.h"
#include "platform/clock.h"
#include "server/core/link_socket.h"
#include "server/core/plugin_host.h"
#include "server/core/server_status.h"
#include "server/core/thread_priority.h"

namespace dvb {
namespace {

constexpr int kGreetingWaitMs = 1000;
constexpr std::int32_t kFlushAfterMs = 50;
constexpr std::int32_t kPacketBytes = static_cast<std::int32_t>(kTsPacketSize);
constexpr auto kPollStep = std::chrono::milliseconds(1);

// Drains the send queue onto the socket until the thread is asked to end or a send fails.
void Stream(TTcpSrvThread& thread, TcpSocket& socket, std::vector<std::uint8_t>& buffer) {
  ServerStatusRecord& status = ServerStatus();
  TrafficCounters& traffic = status.Traffic;
  const auto mss = static_cast<std::int32_t>(buffer.size());
  Ticks lastSend = NowTicks();
  while (!thread.Terminated()) {
    const std::int32_t queued = status.SendQueue.UsedBytes();
    if (queued < mss && (queued < kPacketBytes || MsSince(lastSend) < kFlushAfterMs)) {
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    lastSend = NowTicks();
    const std::int32_t taken = status.SendQueue.Read(buffer.data(), mss);
    if (taken <= 0) {
      // A tune emptied the queue in between.
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    const int sent = socket.SendBuffer(buffer.data(), taken);
    traffic.SentBytes.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
    traffic.SendCalls.fetch_add(1, std::memory_order_relaxed);
    if (sent > traffic.LargestSend.load(std::memory_order_relaxed)) {
      traffic.LargestSend.store(sent, std::memory_order_relaxed);
    }
    if (sent == 0 || socket.LastError() != SocketError::kNone) return;
  }
}

}  // namespace

void DataStreamSender(TTcpSrvThread& thread, TcpSocket& socket) {
  ServerStatusRecord& status = ServerStatus();
  const std::int32_t presented = socket.RecvInteger(kGreetingWaitMs);
  const std::int32_t current = status.SessionId.load();
  if (current == 0 || presented != current) {
    TTcpServer::CloseConnection(thread);
    return;
  }
  PrepareLinkSocket(socket);
  RaiseThreadPriority();  // a refusal costs nothing but the priority

  ResetTraffic();
  status.SendQueue.Clear();
  std::int32_t mss = status.Mss.load();
  if (link::EffectiveMss(mss) != mss) {
    const std::int32_t requested = mss;
    mss = link::kDefaultMss;
    // Shown as the session's MSS, unless the session has ended (and cleared it) meanwhile.
    std::int32_t expected = requested;
    status.Mss.compare_exchange_strong(expected, mss);
  }
  status.Traffic.SendCalls.store(0, std::memory_order_relaxed);
  status.Traffic.LargestSend.store(0, std::memory_order_relaxed);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(mss));
  // The PID flags are not cleared here but when the session is linked (and when a stream
  // ends): the client enables its PIDs as soon as its open returns, which can be before this
  // thread has even read the greeting, and those PIDs must hold.

  TPluginHost& host = PluginHost();
  try {
    host.CallDevice(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(&OnTsPacket));
    Stream(thread, socket, buffer);
  } catch (...) {
    // A fault inside the plug-in ends the stream; the clean-up below still runs.
  }

  try {
    host.CallDevice(DC_SET_TS_CALLBACK, nullptr);
  } catch (...) {
  }
  for (std::uint16_t pid = 0; pid < kPidFlagCount; ++pid) {
    if (status.PidFlags[pid].load(std::memory_order_relaxed) == 0) continue;
    DvbPidRequest request{kPidActionRemove, pid};
    try {
      host.CallDevice(DC_SET_PID_FILTER, &request);
    } catch (...) {
    }
  }
  ClearPidFlags();
  ResetTraffic();
  status.SendQueue.Clear();
}

}  // namespace dvb

extern "C" void DVB_CALL OnTsPacket(const std::uint8_t* packet) {
  using namespace dvb;
  if (packet == nullptr || packet[0] != kTsSync) return;
  ServerStatusRecord& status = ServerStatus();
  TrafficCounters& traffic = status.Traffic;
  traffic.RecvBytes.fetch_add(kTsPacketSize, std::memory_order_relaxed);
  if (status.PidFlags[kPidAll].load(std::memory_order_relaxed) == 0 &&
      status.PidFlags[TsPid(packet)].load(std::memory_order_relaxed) == 0) {
    return;
  }
  traffic.PassedBytes.fetch_add(kTsPacketSize, std::memory_order_relaxed);
  // RB_REJECT: the packet goes in whole or not at all.
  const std::int32_t stored = status.SendQueue.Write(packet, kPacketBytes);
  if (stored < kPacketBytes) {
    traffic.DroppedBytes.fetch_add(static_cast<std::uint64_t>(kPacketBytes - stored),
                                   std::memory_order_relaxed);
  }
}
