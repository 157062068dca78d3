// Scheduler cycles as the main loop runs them, for tests that wait on what cooperative processes do.
#pragma once

#include <chrono>

#include "process/q7_scheduler.h"

namespace process_test {

// Runs scheduler cycles until done() holds or about seconds have passed; whether it holds.
template <class Done>
bool CycleUntil(Done done, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    VQ7Scheduler::sInstance->scanprocess(true, true);
  }
  return true;
}

}  // namespace process_test
