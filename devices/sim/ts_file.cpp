#include "devices/sim/ts_file.h"

#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "contract/dvb_plugin.h"

namespace dvb::sim {

namespace {

constexpr std::size_t kPacket = kTsPacketSize;
// Sync bytes in a row that mark the packet grid.
constexpr int kGridProof = 5;

// True when a packet grid starts at pos: sync bytes at pos and every 188 bytes after it, for
// kGridProof packets or up to the end of the data, with at least one whole packet.
bool GridAt(const std::uint8_t* data, std::size_t size, std::size_t pos) {
  if (pos + kPacket > size) return false;
  for (int k = 0; k < kGridProof; ++k) {
    const std::size_t at = pos + static_cast<std::size_t>(k) * kPacket;
    if (at >= size) break;
    if (data[at] != kTsSync) return false;
  }
  return true;
}

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

}  // namespace

TsFileLoad ExtractPackets(const std::uint8_t* data, std::size_t size) {
  TsFileLoad load;
  std::size_t pos = 0;
  while (pos + kPacket <= size) {
    if (data[pos] == kTsSync && (pos + kPacket == size || data[pos + kPacket] == kTsSync)) {
      load.packets.insert(load.packets.end(), data + pos, data + pos + kPacket);
      pos += kPacket;
      continue;
    }
    // Lost the grid: look for the next place where it starts again.
    std::size_t next = pos + 1;
    while (next + kPacket <= size && !GridAt(data, size, next)) ++next;
    load.skippedBytes += next - pos;
    pos = next;
  }
  load.skippedBytes += size - pos;
  load.ok = !load.packets.empty() && load.packets.size() >= load.skippedBytes;
  return load;
}

TsFileLoad LoadTsFile(const std::string& path, std::uint64_t maxBytes) {
  TsFileLoad load;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) {
    load.error = "cannot open transport-stream file " + Quoted(path);
    return load;
  }
  if (size == 0) {
    load.error = "transport-stream file " + Quoted(path) + " is empty";
    return load;
  }
  if (size > maxBytes) {
    load.error = "transport-stream file " + Quoted(path) + " is larger than " +
                 std::to_string(maxBytes / (1024 * 1024)) + " MB";
    return load;
  }
  try {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
      load.error = "cannot read transport-stream file " + Quoted(path);
      return load;
    }
    load = ExtractPackets(bytes.data(), bytes.size());
  } catch (const std::bad_alloc&) {
    load = TsFileLoad{};
    load.error = "not enough memory to load " + Quoted(path);
    return load;
  }
  if (!load.ok) {
    load.packets.clear();
    load.error =
        Quoted(path) + " is not a transport stream (no 188-byte packets with sync byte 0x47)";
  }
  return load;
}

}  // namespace dvb::sim
