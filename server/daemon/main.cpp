// dvbdeviced: the device server without a window. It serves the configured device at once and
// runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/module_path.h"
#include "server/core/plugin_host.h"
#include "server/core/server_config.h"
#include "server/core/server_control.h"
#include "server/core/server_status.h"
#include "server/daemon/console_report.h"

namespace {

using namespace dvb;

// Help and a normal stop end with 0.
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;

// Shows the current ConfigPath, so a --config given before --help appears in the text.
void PrintHelp(std::FILE* out, const ServerStatusRecord& status) {
  std::fprintf(out,
               "Usage: dvbdeviced [--config PATH]\n"
               "\n"
               "Shares one DVB tuner over TCP/IP: loads the configured device plug-in, opens its\n"
               "device and serves it to one network client at a time on a command port and a\n"
               "data port. Log messages and link events go to stderr. Stops on SIGINT or\n"
               "SIGTERM.\n"
               "\n"
               "  --config PATH  read the settings from PATH instead of the default\n"
               "  --help         show this text\n"
               "\n"
               "Settings: %s, section [Settings]:\n"
               "  Int_DeviceLIB  plug-in file name in the plug-in folder (required)\n"
               "  Int_DeviceIID  device identifier      Int_DeviceTYP  device type (1..4)\n"
               "  Srv_BindTo     local address (0.0.0.0)\n"
               "  Srv_PortCmd    command port (37000)  Srv_PortDat    data port (37001)\n"
               "  Net_TxBufPk    send queue in packets (2048, at least 1024)\n"
               "Device plug-ins: %sDev_*.int\n",
               status.ConfigPath.c_str(), status.PluginFolder.c_str());
}

// Parses the command line into the status record; returns an exit code to end with, or -1 to
// go on.
int ParseArguments(int argc, char** argv, ServerStatusRecord& status) {
  // Arguments are taken in order, so a later --config replaces an earlier one.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp(stdout, status);
      return 0;
    }
    // A trailing "--config" with no path fails this test and is reported as unknown.
    if (arg == "--config" && i + 1 < argc) {
      status.ConfigPath = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0 && arg.size() > 9) {
      status.ConfigPath = arg.substr(9);
    } else {
      std::fprintf(stderr, "dvbdeviced: unknown argument \"%s\"\n\n", arg.c_str());
      PrintHelp(stderr, status);
      return kExitUsage;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits the blocked signals, so that they reach only the
  // sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before ServerStatus(), whose first call runs the core's start-up, so no thread can run
  // with the signals open.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Start-up sets the default ConfigPath, which ParseArguments may then replace.
  ServerStatusRecord& status = ServerStatus();
  if (const int exitCode = ParseArguments(argc, argv, status); exitCode >= 0) return exitCode;

  // Runs after parsing, so a path given with --config is already in place.
  LoadServerConfig();
  // Needs Net_TxBufPk from the loaded configuration, so it must follow LoadServerConfig.
  SizeSendQueue();
  const ServerConfig& config = status.Config;
  TPluginHost& host = PluginHost();
  host.SetHostLogCallback(&ConsoleLog);
  // Static, so the receiver stays valid after main returns; it must outlive every session that
  // might raise an event.
  static TConsoleEvents events(config.Int_DeviceTYP);
  // Registered before the device opens and the listeners start, so the first link event already
  // has a receiver.
  SetEventWindow(&events);

  ConsoleLine(kLogInfo, "dvbdeviced starting with " + status.ConfigPath);
  if (config.Int_DeviceLIB.empty()) {
    ConsoleLine(kLogError, "Please select DVB Device...");
    ConsoleLine(kLogInfo, "(set Int_DeviceLIB in section [Settings] of " + status.ConfigPath +
                              "; see --help)");
    return kExitStartFailed;
  }
  if (!OpenConfiguredDevice(&ConsoleLog)) {
    ConsoleLine(kLogError, "Server not started: device \"" + config.Int_DeviceIID + "\" of " +
                               config.Int_DeviceLIB + " did not open");
    return kExitStartFailed;
  }
  if (!StartListeners()) {
    // Without listeners the opened device is closed again before exiting.
    CloseConfiguredDevice();
    ConsoleLine(kLogError, "Server not started");
    return kExitStartFailed;
  }
  ConsoleLine(kLogInfo, "serving \"" + status.PluginDeviceName() + "\" on " + config.Srv_BindTo +
                            ", command port " + std::to_string(CommandPort()) + ", data port " +
                            std::to_string(DataPort()));

  int signal = 0;
  // Retries until sigwait succeeds; signal then holds the one that arrived.
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  // Only SIGINT and SIGTERM are in the set, so anything else here is SIGTERM.
  ConsoleLine(kLogInfo, std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  // Listeners stop first so no session is left using the device; the receiver is cleared last, as
  // SetEventWindow requires.
  StopListeners();
  CloseConfiguredDevice();
  SetEventWindow(nullptr);
  ConsoleLine(kLogInfo, "stopped");
  return 0;
}
