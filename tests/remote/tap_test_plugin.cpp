// A device plug-in for the dvbtap tests. It lists two devices, reports every command it gets
// through the host's log callback, and while a packet callback and PIDs are set it emits
// packets on its own thread: for each enabled PID (8192 stands for PIDs 100 and 101) with a
// running continuity counter. TAP_TEST_GLITCH=N in the environment skips a counter value on
// every Nth packet.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/dvb_plugin.h"

namespace {

using namespace dvb;

// A listed device. Enumeration reports these three values, and DC_OPEN_DEVICE succeeds only when
// both the type and the id of the request match one entry.
struct Device {
  std::uint16_t type;
  const char* name;
  const char* id;
};
constexpr Device kDevices[] = {{DT_DVBS, "Sat test", "sat0"}, {DT_DVBC, "Cable test", "cab1"}};
// Rounds per emitter pass. Each round sends one packet for every active PID, and the thread sleeps
// about 1 ms after all rounds.
constexpr int kPacketsPerTick = 20;

// The callbacks are atomics because the emitter thread reads them while Control replaces them on
// the host's thread.
std::atomic<LogCallback> hostLog{nullptr};
std::atomic<TsPacketCallback> hostPackets{nullptr};
std::mutex stateLock;
std::vector<std::uint16_t> pids;  // guarded by stateLock
// emitter is only swapped or assigned under stateLock, so StopEmitter and DC_OPEN_DEVICE never
// work on the thread object at the same time.
std::thread emitter;              // guarded by stateLock
// StopEmitter sets this flag before joining. DC_OPEN_DEVICE clears it before starting a new
// emitter, so it stays true after a close.
std::atomic<bool> stopEmitter{false};

// The message is dropped while no log callback is set. The record points into text, which lives
// until the callback returns.
void Log(const std::string& text, std::int32_t level = kLogInfo) {
  if (LogCallback log = hostLog.load()) {
    DvbLogRecord record{level, text.c_str()};
    log(DN_LOG_MESSAGE, &record);
  }
}

// Writes two lowercase hex digits per byte, so n bytes give 2n characters; for example, bytes E0
// and 10 give "e010".
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

void Emit() {
  const char* glitchText = std::getenv("TAP_TEST_GLITCH");
  // A missing variable or text that does not parse gives 0, and so does any value up to 0; all of
  // these turn glitches off. The variable is read once per emitter start.
  const long glitchEvery = glitchText ? std::strtol(glitchText, nullptr, 10) : 0;
  // One continuity counter per PID value, all starting at 0. A new emitter thread starts with
  // fresh counters.
  std::vector<std::uint8_t> counters(8192, 0);
  std::uint64_t sent = 0;
  std::uint8_t packet[kTsPacketSize];
  while (!stopEmitter.load()) {
    std::vector<std::uint16_t> now;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      for (const std::uint16_t pid : pids) {
        if (pid == kPidAll) {
          now.push_back(100);
          now.push_back(101);
        } else {
          now.push_back(pid);
        }
      }
    }
    const TsPacketCallback deliver = hostPackets.load();
    // While no callback is set, no packet is built or counted, but the pass still sleeps and
    // rereads the PIDs.
    for (int k = 0; deliver != nullptr && k < kPacketsPerTick; ++k) {
      for (const std::uint16_t pid : now) {
        ++sent;
        // sent counts packets over all PIDs. When it reaches a multiple of N, that packet's
        // counter is bumped once more before use, so the packet skips one value. With N=3, the
        // 3rd, 6th, 9th and later packets skip.
        if (glitchEvery > 0 && sent % static_cast<std::uint64_t>(glitchEvery) == 0) {
          ++counters[pid];
        }
        // Packet layout: sync byte, the PID's high and low bytes in bytes 1 and 2, 0x10 (payload
        // only) plus the 4-bit counter in byte 3, the running packet count in bytes 4 to 11, and
        // 0xFF in the rest.
        std::memset(packet, 0xFF, sizeof packet);
        packet[0] = kTsSync;
        packet[1] = static_cast<std::uint8_t>(pid >> 8);
        packet[2] = static_cast<std::uint8_t>(pid);
        packet[3] = static_cast<std::uint8_t>(0x10 | (counters[pid]++ & 0x0F));
        std::memcpy(packet + 4, &sent, sizeof sent);
        // Read afresh: no new call of a callback that was switched off.
        if (const TsPacketCallback current = hostPackets.load()) current(packet);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The thread object is taken out under the lock but joined outside it. Emit takes stateLock on
// every pass, so joining while holding the lock could wait forever. With no running emitter only
// the flag is set.
void StopEmitter() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    running.swap(emitter);
  }
  stopEmitter.store(true);
  if (running.joinable()) running.join();
}

// The first switch answers commands that need no parameter and rejects a null param for every
// command the second switch dereferences. The second switch does the work.
std::int32_t Control(std::uint32_t command, void* param) {
  switch (command) {
    case DC_SET_LOG_CALLBACK:
      hostLog.store(reinterpret_cast<LogCallback>(param));
      return DR_OK;
    case DC_SET_TS_CALLBACK:
      hostPackets.store(reinterpret_cast<TsPacketCallback>(param));
      // Storing null stops delivery from the next packet on, because Emit rereads the callback
      // before every call.
      Log(param ? "ts-callback set" : "ts-callback null");
      return DR_OK;
    case DC_CLOSE_DEVICE: {
      // The emitter is stopped before the PIDs are cleared, so no pass can run on a half-cleared
      // state. The close is logged while stateLock is still held.
      StopEmitter();
      std::lock_guard<std::mutex> lock(stateLock);
      pids.clear();
      Log("close");
      return DR_OK;
    }
    case DC_SHOW_CONFIG:
      return DR_UNSUPPORTED;
    case DC_GET_PLUGIN_INFO:
    case DC_ENUM_DEVICES:
    case DC_OPEN_DEVICE:
    case DC_GET_DEVICE_NAME:
    case DC_SET_PID_FILTER:
    case DC_TUNE:
    case DC_GET_SIGNAL:
    case DC_SEND_DISEQC:
    case DC_QUERY_0D:
    case DC_QUERY_0F:
      if (param == nullptr) return DR_NULL_PARAM;
      break;
    default:
      return DR_UNSUPPORTED;
  }
  switch (command) {
    case DC_GET_PLUGIN_INFO: {
      auto& info = *static_cast<DvbPluginInfo*>(param);
      WriteText(info.Vendor, "Tap tests");
      WriteText(info.WebAddress, "");
      WriteText(info.Description, "Test device");
      info.Reserved = 0;
      return DR_OK;
    }
    case DC_ENUM_DEVICES: {
      auto& list = *static_cast<DvbDeviceList*>(param);
      list.Count = 2;
      for (int i = 0; i < 2; ++i) {
        list.Entries[i].DeviceType = kDevices[i].type;
        list.Entries[i].Reserved = 0;
        WriteText(list.Entries[i].Name, kDevices[i].name);
        WriteText(list.Entries[i].DeviceId, kDevices[i].id);
      }
      return DR_OK;
    }
    case DC_OPEN_DEVICE: {
      const auto& request = *static_cast<const DvbOpenRequest*>(param);
      // Types outside 1 to 4 fail with DR_BAD_PARAM before the id is read or logged.
      if (request.DeviceType < 1 || request.DeviceType > 4) return DR_BAD_PARAM;
      const std::string id = ReadText(request.DeviceId);
      Log("open " + id + " type " + std::to_string(request.DeviceType));
      for (const Device& d : kDevices) {
        if (id == d.id && request.DeviceType == d.type) {
          // A repeated open restarts the emitter: the old thread is joined, the flag is cleared,
          // and a new thread starts with counters at 0.
          StopEmitter();
          stopEmitter.store(false);
          std::lock_guard<std::mutex> lock(stateLock);
          emitter = std::thread(Emit);
          return DR_OK;
        }
      }
      Log("no such device", kLogError);
      return DR_FAILED;
    }
    case DC_GET_DEVICE_NAME:
      WriteText(*static_cast<char(*)[128]>(param), "Tap test device");
      return DR_OK;
    case DC_SET_PID_FILTER: {
      const auto& request = *static_cast<const DvbPidRequest*>(param);
      std::lock_guard<std::mutex> lock(stateLock);
      // Every action other than kPidActionAdd removes. Adding a PID twice keeps both copies, so it
      // is sent twice per round, and a single remove erases every copy.
      if (request.Action == kPidActionAdd) {
        pids.push_back(request.Pid);
      } else {
        std::erase(pids, request.Pid);
      }
      Log(std::string(request.Action == kPidActionAdd ? "pid add " : "pid remove ") +
          std::to_string(request.Pid));
      return DR_OK;
    }
    case DC_TUNE: {
      const auto& t = *static_cast<const DvbTuneRequest*>(param);
      Log("tune freq=" + std::to_string(t.Frequency) + " sr=" + std::to_string(t.SymbolRate) +
          " pol=" + std::to_string(t.Polarity) + " lnb=" + std::to_string(t.LnbSelect) +
          " opaque=" + Hex(t.Opaque1, 4) + Hex(t.Opaque3 + 40, 4));
      // A zero frequency is the only tune that fails.
      return t.Frequency == 0 ? DR_FAILED : DR_OK;
    }
    case DC_GET_SIGNAL: {
      auto& s = *static_cast<DvbSignalInfo*>(param);
      s.Level = 77;
      s.Quality = 66;
      return DR_OK;
    }
    case DC_SEND_DISEQC: {
      const auto& d = *static_cast<const DvbDiseqcCommand*>(param);
      Log("diseqc " + std::to_string(d.Length) + " " +
          Hex(d.Message, d.Length > 2 && d.Length <= 7 ? d.Length : 0));
      return DR_OK;
    }
    // Only DC_QUERY_0D and DC_QUERY_0F reach this branch; each gets a 32-bit 0 written through
    // param.
    default:
      *static_cast<std::uint32_t*>(param) = 0;
      return DR_OK;
  }
}

}  // namespace

// Exported entry point. Any exception from Control, such as a failed thread start, becomes
// DR_FAILED instead of reaching the host.
DVB_EXPORT std::int32_t DVB_CALL DvbDeviceControl(std::uint32_t Command, void* Param) {
  try {
    return Control(Command, Param);
  } catch (...) {
    return DR_FAILED;
  }
}
