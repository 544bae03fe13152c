#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morv::testing {

// Waits for an event the test cannot be told of directly: polls `condition` until it holds or
// `timeout` passes. True when it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace morv::testing
