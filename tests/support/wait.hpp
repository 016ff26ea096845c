// Waiting in tests for something another thread or process does: a
// condition polled until it holds or a deadline passes, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `pred` every `every` for up to `limit` of real time; whether it came true.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
               std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testsupport
