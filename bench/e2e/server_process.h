// dvbdeviced as its own process, as a user runs it: a copy of the program in a folder of its own
// with one device plug-in in Devices/, its settings file beside it, loopback ports chosen by the
// system (read back from its log), and its log in server.log.
#pragma once

#include <sys/types.h>

#include <string>

namespace dvb::benche2e {

struct ServerPlugin {
  std::string path;            // the built plug-in, copied into Devices/
  std::string settings;        // the text of its settings file (the plug-in's name with ".cfg")
  std::string deviceId;        // Int_DeviceIID
  int deviceType = 1;          // Int_DeviceTYP
  std::string serverSettings;  // more lines for the server's [Settings]
};

class TServerProcess {
 public:
  // folder: an empty folder that this object fills; program: the built dvbdeviced.
  TServerProcess(std::string folder, std::string program);
  ~TServerProcess();  // stops the server
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Starts the server with the plug-in and waits until it serves (at most 10 s). False, with
  // the reason in Error(), when it does not.
  bool Start(const ServerPlugin& plugin);
  // SIGTERM, then waits up to 5 s before SIGKILL. True when it ended cleanly with status 0.
  bool Stop();

  pid_t Pid() const { return pid_; }
  int CommandPort() const { return commandPort_; }
  int DataPort() const { return dataPort_; }
  const std::string& Error() const { return error_; }
  std::string Log() const;

 private:
  const std::string folder_;
  const std::string program_;
  pid_t pid_ = -1;
  int commandPort_ = 0;
  int dataPort_ = 0;
  std::string error_;
};

}  // namespace dvb::benche2e
