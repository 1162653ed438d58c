// Dev_LogOpen.int: a plain plug-in that reports its open through the host's log callback, as a
// real driver does. The device id "missing" fails the open with a level-2 message.
#include <atomic>
#include <string>

#include "contract/dvb_plugin.h"

namespace {

using namespace dvb;

std::atomic<LogCallback> g_log{nullptr};

void Log(std::int32_t level, const std::string& text) {
  if (const LogCallback callback = g_log.load()) {
    DvbLogRecord record{level, text.c_str()};
    callback(DN_LOG_MESSAGE, &record);
  }
}

}  // namespace

DVB_EXPORT std::int32_t DVB_CALL DvbDeviceControl(std::uint32_t Command, void* Param) {
  switch (Command) {
    case DC_SET_LOG_CALLBACK:
      g_log.store(reinterpret_cast<LogCallback>(Param));
      return DR_OK;
    case DC_OPEN_DEVICE: {
      if (Param == nullptr) return DR_NULL_PARAM;
      const std::string id = ReadText(static_cast<const DvbOpenRequest*>(Param)->DeviceId);
      if (id == "missing") {
        Log(kLogError, "LogOpen: no device " + id);
        return DR_FAILED;
      }
      Log(kLogInfo, "LogOpen: opening " + id);
      return DR_OK;
    }
    case DC_CLOSE_DEVICE:
      return DR_OK;
    case DC_GET_PLUGIN_INFO:
      if (Param == nullptr) return DR_NULL_PARAM;
      *static_cast<DvbPluginInfo*>(Param) = {};
      WriteText(static_cast<DvbPluginInfo*>(Param)->Description, "LogOpen family");
      return DR_OK;
    case DC_GET_DEVICE_NAME:
      if (Param == nullptr) return DR_NULL_PARAM;
      WriteText(*static_cast<char(*)[128]>(Param), "");
      return DR_OK;
    default:
      return DR_UNSUPPORTED;
  }
}
