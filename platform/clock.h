// The millisecond clock of the data path and the rates: a monotonic tick count.
#pragma once

#include <chrono>
#include <cstdint>

namespace dvb {

using Ticks = std::int64_t;

inline Ticks NowTicks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

inline constexpr Ticks kTicksPerSecond =
    std::chrono::steady_clock::period::den / std::chrono::steady_clock::period::num;

// Whole milliseconds from an earlier reading to now, truncated.
inline std::int32_t MsSince(Ticks earlier) {
  return static_cast<std::int32_t>((NowTicks() - earlier) * 1000 / kTicksPerSecond);
}

}  // namespace dvb
