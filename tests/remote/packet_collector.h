// Test helpers: numbered transport-stream packets and a packet callback that records what it
// is given. The contract's callback carries no context, so the record is one per test program.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "contract/dvb_plugin.h"
#include "tests/support/eventually.h"

namespace dvb::testing {

using Bytes = std::vector<std::uint8_t>;

// Packet number id: sync byte, id in bytes 1..2 (PID id % 8192), then a payload that holds no
// sync byte unless falseSyncAt (an offset 4..187) asks for one.
inline Bytes Packet(int id, int falseSyncAt = -1) {
  Bytes p(kTsPacketSize);
  p[0] = kTsSync;
  p[1] = static_cast<std::uint8_t>((id >> 8) & 0x1F);
  p[2] = static_cast<std::uint8_t>(id);
  p[3] = 0x10;
  for (std::size_t i = 4; i < p.size(); ++i) {
    auto v = static_cast<std::uint8_t>(id * 7 + static_cast<int>(i));
    p[i] = v == kTsSync ? 0x48 : v;
  }
  if (falseSyncAt >= 0) p[static_cast<std::size_t>(falseSyncAt)] = kTsSync;
  return p;
}

inline Bytes Garbage(std::size_t n, std::uint8_t seed = 1) {
  Bytes g(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::uint8_t>(seed + i * 13);
    g[i] = v == kTsSync ? 0x46 : v;
  }
  return g;
}

inline Bytes Slice(const Bytes& b, std::size_t from, std::size_t count) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + count));
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records every packet that reaches Callback, from whatever thread calls it.
class PacketCollector {
 public:
  static PacketCollector& Instance() {
    static PacketCollector collector;
    return collector;
  }
  static void DVB_CALL Callback(const std::uint8_t* packet) { Instance().Add(packet); }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
  }
  std::vector<Bytes> Packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }
  // Waits until at least n packets came, for at most timeout.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Count() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void Add(const std::uint8_t* packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace_back(packet, packet + kTsPacketSize);
  }

  mutable std::mutex mutex_;
  std::vector<Bytes> packets_;
};

}  // namespace dvb::testing
