// Dev_NoControl.int: a library in the Devices folder that is no device plug-in: it lacks the
// control export.
#include "contract/dvb_plugin.h"

DVB_EXPORT int DvbSomethingElse() {
  return 1;
}
