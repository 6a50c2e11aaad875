#pragma once
// Polling for a condition that another thread or process makes true, for
// tests that cannot be told when it happens.

#include <chrono>
#include <functional>
#include <thread>

namespace testproc {

// Asks `done` every 5 ms until it holds or `limit` has passed; whether it
// held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testproc
