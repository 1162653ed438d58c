// The one export of Dev_Remote.int. The module's state is created by the first call and lives
// until the module is unloaded; its settings file sits beside the module, named after it.
#include <cstdint>
#include <string>

#include "contract/dvb_plugin.h"
#include "platform/module_path.h"
#include "plugin_remote/remote_plugin.h"

namespace {

const int kModuleAnchor = 0;  // any address inside this module finds the module's file

dvb::remote::TRemotePlugin& Module() {
  static dvb::remote::TRemotePlugin plugin(
      dvb::ReplaceExtension(dvb::ModulePathOf(&kModuleAnchor), ".cfg"));
  return plugin;
}

}  // namespace

DVB_EXPORT std::int32_t DVB_CALL DvbDeviceControl(std::uint32_t Command, void* Param) {
  // The host is someone else's program: nothing may escape into it.
  try {
    return Module().Control(Command, Param);
  } catch (...) {
    return dvb::DR_FAILED;
  }
}
