// What dvbdeviced tells its operator: one timestamped line on stderr per log notification and
// per link event.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "contract/dvb_plugin.h"
#include "server/core/server_status.h"

namespace dvb {

// Writes "<local time> <text>", with "error: " before the text at level 2. Any thread.
void ConsoleLine(std::int32_t level, const std::string& text);

// The host log callback: every DN_LOG_MESSAGE of the plug-in and of the server becomes a line.
extern "C" std::int32_t DVB_CALL ConsoleLog(std::uint32_t code, void* data);

// Prints the link events. Printing is quick and needs no thread of its own, so a posted event
// is printed at once as well.
class TConsoleEvents final : public TServerEventReceiver {
 public:
  // deviceType decides how a tune request reads (kHz and polarity for satellite).
  explicit TConsoleEvents(int deviceType) : deviceType_(deviceType) {}

  void HandleServerEvent(int code) override { Print(code); }
  void PostServerEvent(int code) override { Print(code); }

 private:
  void Print(int code);

  const int deviceType_;
  std::mutex lock_;
  // The last signal printed: a client polls the signal, and only a change is worth a line.
  bool signalShown_ = false;     // guarded by lock_
  DvbSignalInfo shownSignal_{};  // guarded by lock_
};

// Readable forms of the records, for the lines above.
std::string DescribeTune(const DvbTuneRequest& request, int deviceType);
std::string DescribeDiseqc(const DvbDiseqcCommand& command);

}  // namespace dvb
