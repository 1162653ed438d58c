// Scheduling priority of the calling thread.
#pragma once

namespace dvb {

// Raises the calling thread one step above normal where the system allows it; a refusal
// (no privilege) leaves the priority as it was. True when the priority changed.
bool RaiseThreadPriority();

}  // namespace dvb
