#include "plugin_remote/ts_receiver.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/tcp_socket.h"

namespace dvb::remote {

void DVB_CALL DiscardPacket(const std::uint8_t* /*packet*/) {}

void TPacketCallbackSlot::SetHost(TsPacketCallback callback) {
  HostPacketCallback.store(callback, std::memory_order_release);
  Switch(callback);
}

void TPacketCallbackSlot::Switch(TsPacketCallback callback) {
  PacketCallback.store(callback ? callback : &DiscardPacket, std::memory_order_release);
}

void TTsResync::DeliverBlock(const std::uint8_t* Data, std::int32_t Length) {
  if (resetPending_.exchange(false, std::memory_order_acq_rel)) PartialLength = 0;
  bytesSeen_.fetch_add(static_cast<std::uint64_t>(Length), std::memory_order_relaxed);
  std::int32_t P = 0;
  std::int32_t n = Length;
  constexpr auto kSize = static_cast<std::int32_t>(kTsPacketSize);

  // A packet begun in the previous block: completed only when what follows its missing part
  // confirms it, unless this block plainly starts on a packet boundary of its own. When both
  // readings hold, the one confirmed by two sync bytes after the missing part wins: a byte that
  // repeats as 0x47 at the same offset of consecutive packets (a slowly changing counter or
  // time stamp) makes a block that begins inside a packet look aligned, and trusting that look
  // would drop the packet and hand windows straddling two packets to the host.
  if (PartialLength > 0) {
    const bool blockAligned = n >= 2 * kSize + 1 && Data[P] == kTsSync &&
                              Data[P + kSize] == kTsSync && Data[P + 2 * kSize] == kTsSync;
    const bool completes =
        n == PartialMissing || (n > PartialMissing && Data[P + PartialMissing] == kTsSync);
    const bool completionConfirmed =
        completes && (n <= PartialMissing + kSize || Data[P + PartialMissing + kSize] == kTsSync);
    if (completionConfirmed || (completes && !blockAligned)) {
      std::memcpy(PartialPacket + PartialLength, Data + P,
                  static_cast<std::size_t>(PartialMissing));
      slot_.Deliver(PartialPacket);
      P += PartialMissing;
      n -= PartialMissing;
    }
    PartialLength = 0;
  }

  // A packet is confirmed by the sync byte of the packet after it.
  while (n > kSize) {
    if (Data[P] == kTsSync && Data[P + kSize] == kTsSync) {
      slot_.Deliver(Data + P);
      P += kSize;
      n -= kSize;
    } else {
      ++P;
      --n;
    }
  }

  if (n == 0 || Data[P] != kTsSync) return;
  if (n == kSize) {
    slot_.Deliver(Data + P);
    return;
  }
  std::memcpy(PartialPacket, Data + P, static_cast<std::size_t>(n));
  PartialLength = n;
  PartialMissing = kSize - n;
}

TNetDataStreamThread::TNetDataStreamThread(TcpSocket& socket, TTsResync& resync)
    : socket_(socket), resync_(resync), thread_([this] { Execute(); }) {}

TNetDataStreamThread::~TNetDataStreamThread() {
  StopStream();
}

void TNetDataStreamThread::StopStream() {
  if (!thread_.joinable()) return;
  socket_.Shutdown();
  terminated_.store(true, std::memory_order_relaxed);
  thread_.join();
}

void TNetDataStreamThread::Execute() {
  resync_.Reset();
  std::vector<std::uint8_t> buffer(kReadSize);
  while (!terminated_.load(std::memory_order_relaxed)) {
    polls_.fetch_add(1, std::memory_order_relaxed);
    // Waiting for a batch spreads the cost of a read over several packets; a closed or broken
    // link never reaches it and just polls until the thread is stopped.
    if (socket_.WaitingData() < kMinRead) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const int n = socket_.RecvAvailable(buffer.data(), kReadSize);
    if (n > 0) {
      blocks_.fetch_add(1, std::memory_order_relaxed);
      resync_.DeliverBlock(buffer.data(), n);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace dvb::remote
