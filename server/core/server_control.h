// Starting and stopping the server: the configured device and the two listeners.
//
// Start: OpenConfiguredDevice, then StartListeners; when StartListeners fails,
// CloseConfiguredDevice. Stop: StopListeners, then CloseConfiguredDevice.
// Every function here runs on the control thread.
#pragma once

#include "contract/dvb_plugin.h"

namespace dvb {

// Opens the device of ServerStatus().Config through the plug-in host, from the plug-in folder.
// True on DR_OK. A fault inside the plug-in while it opens closes the device again and is
// reported through HostLog; the server is then not half-open.
bool OpenConfiguredDevice(LogCallback logCallback);
// False when a fault escaped the close.
bool CloseConfiguredDevice();

// Creates and starts the command and data listeners on Srv_BindTo, Srv_PortCmd and
// Srv_PortDat. On failure logs "Cannot start CMD server on port <port>" or "Cannot start DATA
// server on port <port>" (level 2), leaves no listener behind and returns false.
bool StartListeners();
// Ends the listeners, command listener first (which ends the session and its data link), then
// the data listener. Events raised meanwhile are posted, not handled. Harmless when stopped.
void StopListeners();

bool ListenersStarted();
// The ports the listeners took (the real one for a configured "0"); 0 when not started.
int CommandPort();
int DataPort();

}  // namespace dvb
