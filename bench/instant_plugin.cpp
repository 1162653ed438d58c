// Dev_Instant.int: a device plug-in that answers every command at once, so that a benchmark
// measures the server and the link rather than a tuner.
#include <cstdint>
#include <cstring>

#include "contract/dvb_plugin.h"

DVB_EXPORT std::int32_t DVB_CALL DvbDeviceControl(std::uint32_t Command, void* Param) {
  using namespace dvb;
  switch (Command) {
    case DC_GET_SIGNAL: {
      if (Param == nullptr) return DR_NULL_PARAM;
      const DvbSignalInfo signal{75, 85, {0, 0, 0, 0}};
      std::memcpy(Param, &signal, sizeof signal);
      return DR_OK;
    }
    case DC_GET_DEVICE_NAME:
      if (Param == nullptr) return DR_NULL_PARAM;
      WriteText(*static_cast<char(*)[128]>(Param), "Instant device");
      return DR_OK;
    case DC_GET_PLUGIN_INFO:
      if (Param == nullptr) return DR_NULL_PARAM;
      std::memset(Param, 0, sizeof(DvbPluginInfo));
      return DR_OK;
    case DC_SET_LOG_CALLBACK:
    case DC_OPEN_DEVICE:
    case DC_CLOSE_DEVICE:
    case DC_SET_TS_CALLBACK:
    case DC_SET_PID_FILTER:
    case DC_TUNE:
    case DC_SEND_DISEQC:
      return DR_OK;
    default:
      return DR_UNSUPPORTED;
  }
}
