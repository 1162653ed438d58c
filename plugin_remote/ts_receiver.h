// The receiving end of the data link: a thread that reads the raw byte stream, cuts it back
// into 188-byte transport-stream packets on their sync bytes, and hands each packet to the
// callback that the host installed.
//
// Threads: host threads switch the destination (TPacketCallbackSlot) and request a partial
// packet reset (TTsResync::RequestReset); the receiving thread is the only one that calls the
// packet callback and the only one that touches the partial packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "contract/dvb_plugin.h"

namespace dvb {
class TcpSocket;
}

namespace dvb::remote {

// Receives packets while no host callback is installed, and during a tune: drops them.
void DVB_CALL DiscardPacket(const std::uint8_t* packet);

// Where packets go now. One pointer-sized slot, written by host threads and read by the
// receiving thread afresh for every packet; it never holds null.
class TPacketCallbackSlot {
 public:
  // DC_SET_TS_CALLBACK: remembers the host's callback (null allowed) and sends packets to it.
  void SetHost(TsPacketCallback callback);
  // Sends packets to callback, or to DiscardPacket when it is null.
  void Switch(TsPacketCallback callback);

  TsPacketCallback Host() const { return HostPacketCallback.load(std::memory_order_acquire); }
  TsPacketCallback Current() const { return PacketCallback.load(std::memory_order_acquire); }
  void Deliver(const std::uint8_t* packet) const { Current()(packet); }

 private:
  // atomic: written by host threads, read by the receiving thread for every packet. Release and
  // acquire, so that whatever the host prepared for its callback is seen by the callback.
  std::atomic<TsPacketCallback> PacketCallback{&DiscardPacket};
  // atomic: written by DC_SET_TS_CALLBACK, read when a tune switches back.
  std::atomic<TsPacketCallback> HostPacketCallback{nullptr};
};

// The re-synchroniser: finds packet boundaries by their sync bytes and keeps the start of a
// packet that a block cut off until the next block completes or refutes it.
class TTsResync {
 public:
  explicit TTsResync(const TPacketCallbackSlot& slot) : slot_(slot) {}
  TTsResync(const TTsResync&) = delete;
  TTsResync& operator=(const TTsResync&) = delete;

  // Receiving thread: delivers every confirmed packet of the block to the slot's callback. A
  // pending reset is applied first, so it never interleaves with a block in progress.
  void DeliverBlock(const std::uint8_t* Data, std::int32_t Length);
  // Receiving thread: forgets any partial packet (start of a stream).
  void Reset() { PartialLength = 0; }
  // Any thread: the next block starts without the partial packet held now.
  void RequestReset() { resetPending_.store(true, std::memory_order_release); }

  // Receiving thread (or a test that owns this object): bytes of the partial packet held.
  std::int32_t HeldPartial() const { return PartialLength; }
  // Any thread: bytes of all blocks so far.
  std::uint64_t BytesSeen() const { return bytesSeen_.load(std::memory_order_relaxed); }

 private:
  const TPacketCallbackSlot& slot_;
  // atomic: set by host threads (tune), taken by the receiving thread at the start of a block.
  std::atomic<bool> resetPending_{false};
  std::atomic<std::uint64_t> bytesSeen_{0};  // atomic: written by the receiving thread
  // receiving thread only:
  std::uint8_t PartialPacket[kTsPacketSize] = {};
  std::int32_t PartialLength = 0;   // 0..187, 0 = none
  std::int32_t PartialMissing = 0;  // 188 - PartialLength while PartialLength > 0
};

// The receiving thread of one link. Starts running when constructed; reads the data-link
// socket (which it never writes) only once at least kMinRead bytes are waiting, up to kReadSize
// at a time, and feeds each block to the re-synchroniser. Errors are never reported: a closed
// link simply reads as nothing waiting until the thread is stopped.
class TNetDataStreamThread {
 public:
  static constexpr int kMinRead = 1024;
  static constexpr int kReadSize = 65536;

  // The socket and the re-synchroniser must outlive the thread.
  TNetDataStreamThread(TcpSocket& socket, TTsResync& resync);
  ~TNetDataStreamThread();  // stops the stream if it still runs
  TNetDataStreamThread(const TNetDataStreamThread&) = delete;
  TNetDataStreamThread& operator=(const TNetDataStreamThread&) = delete;

  // Shuts the socket down so that no receive can block, asks the thread to end and waits for it.
  // Called by one thread at a time (the link client holds its lock); never by the thread itself.
  void StopStream();

  // Loop passes and blocks read so far (for tests and statistics).
  std::uint64_t Polls() const { return polls_.load(std::memory_order_relaxed); }
  std::uint64_t BlocksRead() const { return blocks_.load(std::memory_order_relaxed); }

 private:
  void Execute();

  TcpSocket& socket_;  // receiving thread only, apart from the Shutdown of StopStream
  TTsResync& resync_;
  std::atomic<bool> terminated_{false};  // atomic: set by StopStream, read by the loop
  std::atomic<std::uint64_t> polls_{0};  // atomic: written by the loop, read anywhere
  std::atomic<std::uint64_t> blocks_{0};
  std::thread thread_;  // last member: starts once everything above exists
};

}  // namespace dvb::remote
