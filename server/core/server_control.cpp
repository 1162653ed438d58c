#include "server/core/server_control.h"

#include <memory>
#include <string>

#include "server/core/command_session.h"
#include "server/core/data_stream.h"
#include "server/core/plugin_host.h"
#include "server/core/server_status.h"
#include "server/core/tcp_server.h"

namespace dvb {
namespace {

// Stops one listener and ends its connections, as its destruction would, but now: a session
// that still holds the data listener for a moment must not keep it listening.
void EndListener(std::shared_ptr<TTcpDvbServer> listener) {
  if (listener == nullptr) return;
  try {
    listener->Stop();
    listener->StopConnections(100);
    listener.reset();
  } catch (...) {
    // A stop always completes.
  }
}

}  // namespace

bool OpenConfiguredDevice(LogCallback logCallback) {
  const ServerStatusRecord& status = ServerStatus();
  const ServerConfig& config = status.Config;
  TPluginHost& host = PluginHost();
  try {
    return host.OpenDevicePlugin(status.PluginFolder, config.Int_DeviceLIB, config.Int_DeviceTYP,
                                 logCallback, config.Int_DeviceIID) == DR_OK;
  } catch (...) {
    // The plug-in faulted inside its log-callback or open call: the host still holds its
    // control function, so close it properly rather than leave the server half-open.
    host.CloseDevicePlugin();
    host.HostLog("Device fault while opening: " + config.Int_DeviceLIB, kLogError);
    return false;
  }
}

bool CloseConfiguredDevice() {
  try {
    PluginHost().CloseDevicePlugin();
    return true;
  } catch (...) {
    return false;
  }
}

bool StartListeners() {
  if (ListenersStarted()) StopListeners();
  ServerStatusRecord& status = ServerStatus();
  const ServerConfig& config = status.Config;

  auto data =
      std::make_shared<TTcpDvbServer>(config.Srv_BindTo, config.Srv_PortDat, &DataStreamSender);
  // The session ends the data links of its own server generation, and only while that
  // listener still exists.
  const std::weak_ptr<TTcpServer> weakData = data;
  auto command = std::make_shared<TTcpDvbServer>(
      config.Srv_BindTo, config.Srv_PortCmd, [weakData](TTcpSrvThread& thread, TcpSocket& socket) {
        CommandSession(thread, socket, weakData);
      });
  {
    std::lock_guard guard(status.ListenersLock);
    status.CommandListener = command;
    status.DataListener = data;
  }
  if (!command->Start()) {
    StopListeners();
    PluginHost().HostLog("Cannot start CMD server on port " + config.Srv_PortCmd, kLogError);
    return false;
  }
  if (!data->Start()) {
    StopListeners();
    PluginHost().HostLog("Cannot start DATA server on port " + config.Srv_PortDat, kLogError);
    return false;
  }
  return true;
}

void StopListeners() {
  ServerStatusRecord& status = ServerStatus();
  status.StopInProgress.store(true, std::memory_order_release);
  std::shared_ptr<TTcpDvbServer> command;
  std::shared_ptr<TTcpDvbServer> data;
  {
    std::lock_guard guard(status.ListenersLock);
    command = std::move(status.CommandListener);
    data = std::move(status.DataListener);
  }
  EndListener(std::move(command));
  EndListener(std::move(data));
  status.StopInProgress.store(false, std::memory_order_release);
}

bool ListenersStarted() {
  ServerStatusRecord& status = ServerStatus();
  std::lock_guard guard(status.ListenersLock);
  return status.CommandListener != nullptr || status.DataListener != nullptr;
}

int CommandPort() {
  ServerStatusRecord& status = ServerStatus();
  std::lock_guard guard(status.ListenersLock);
  return status.CommandListener != nullptr ? status.CommandListener->LocalPort() : 0;
}

int DataPort() {
  ServerStatusRecord& status = ServerStatus();
  std::lock_guard guard(status.ListenersLock);
  return status.DataListener != nullptr ? status.DataListener->LocalPort() : 0;
}

}  // namespace dvb
