// What the benchmarks read about processes: CPU time, resident memory, and the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dvb::benche2e {

// User plus system CPU seconds of this process so far (every thread).
double SelfCpuSeconds();
// User plus system CPU seconds of another process so far; negative when it cannot be read.
double ProcessCpuSeconds(pid_t pid);

// A "VmRSS" or "VmHWM" line of /proc/<pid>/status in KiB (pid 0: this process); -1 if absent.
long StatusKiB(pid_t pid, const char* key);

// Bytes that arrived on this process's TCP connection to 127.0.0.1:port (counted by the system,
// read or not); -1 when no such connection is open.
std::int64_t TcpBytesReceivedFrom(int port);

// "model name, N cores, Linux <release>".
std::string MachineDescription();

}  // namespace dvb::benche2e
