// The one bounded wait of the tests: poll a condition until it holds or the limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace dvb::testing {

// True as soon as condition() holds; false once limit has passed without it.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dvb::testing
