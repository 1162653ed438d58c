// Reads a recorded transport stream into memory as whole 188-byte packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvb::sim {

inline constexpr std::uint64_t kMaxTsFileBytes = 512ull * 1024 * 1024;

struct TsFileLoad {
  bool ok = false;
  std::string error;                  // why not, for a log line; names the file
  std::vector<std::uint8_t> packets;  // whole packets, each starting with the sync byte
  std::size_t skippedBytes = 0;       // bytes outside packets (a cut first or last packet)
  std::size_t PacketCount() const { return packets.size() / 188; }
};

// Keeps the 188-byte packets of a byte stream: finds the packet grid by its sync bytes and finds
// it again after bytes that break it. Fails when no packet is found or most of the bytes lie
// outside packets.
TsFileLoad ExtractPackets(const std::uint8_t* data, std::size_t size);

// Reads the whole file (at most maxBytes) and extracts its packets. The error names the path.
TsFileLoad LoadTsFile(const std::string& path, std::uint64_t maxBytes = kMaxTsFileBytes);

}  // namespace dvb::sim
