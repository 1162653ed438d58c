// The export of Dev_Sim.int. Its settings file is the module's own path with ".cfg".
#include <cstdint>

#include "contract/dvb_plugin.h"
#include "devices/sim/sim_tuner.h"
#include "platform/module_path.h"

namespace {

// Any object of this module: its address tells where the module lives.
const int kModuleAnchor = 0;

dvb::sim::SimTuner& Tuner() {
  static dvb::sim::SimTuner tuner(dvb::ReplaceExtension(dvb::ModulePathOf(&kModuleAnchor), ".cfg"));
  return tuner;
}

}  // namespace

DVB_EXPORT std::int32_t DVB_CALL DvbDeviceControl(std::uint32_t Command, void* Param) {
  try {
    return Tuner().Control(Command, Param);
  } catch (...) {
    return dvb::DR_FAILED;
  }
}
