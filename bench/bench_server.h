// The server core on loopback with Dev_Instant.int, and a bare link client, for the benchmarks.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "contract/link_protocol.h"
#include "platform/tcp_socket.h"
#include "server/core/plugin_host.h"
#include "server/core/server_control.h"
#include "server/core/server_status.h"

namespace dvb::bench {

// Opens Dev_Instant.int and starts both listeners on loopback ports chosen by the system.
inline bool StartBenchServer() {
  ServerStatusRecord& status = ServerStatus();
  status.PluginFolder = std::string(DVB_BENCH_DEVICES_DIR) + "/";
  status.Config.Int_DeviceLIB = "Dev_Instant.int";
  status.Config.Int_DeviceIID = "instant";
  status.Config.Int_DeviceTYP = DT_DVBS;
  status.Config.Srv_BindTo = "127.0.0.1";
  status.Config.Srv_PortCmd = "0";
  status.Config.Srv_PortDat = "0";
  if (!OpenConfiguredDevice(nullptr)) {
    std::fprintf(stderr, "cannot open Dev_Instant.int in %s\n", DVB_BENCH_DEVICES_DIR);
    return false;
  }
  if (!StartListeners()) {
    std::fprintf(stderr, "cannot start the listeners\n");
    CloseConfiguredDevice();
    return false;
  }
  return true;
}

inline void StopBenchServer() {
  StopListeners();
  CloseConfiguredDevice();
}

// Handshake on command; returns the SessionId (0 on failure).
inline std::int32_t LinkTo(TcpSocket& command, std::int32_t mss) {
  if (!command.Connect("127.0.0.1", std::to_string(CommandPort()), 2000)) return 0;
  command.SetNoDelay();
  if (!command.SendInteger(link::LINK_REQUEST)) return 0;
  if (command.RecvInteger(2000) != link::LINK_ACCEPTED) return 0;
  if (!command.SendInteger(mss)) return 0;
  return command.RecvInteger(2000);
}

// User plus system CPU seconds of the whole process so far.
inline double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace dvb::bench
