// The client's record of processed server message boxes.
#include "structure/server_message_box_observer.h"

#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"

// Only raises the stamp: a stamp at or below the current one ends the loop at once, and a failed
// compare_exchange_weak reloads current, so a larger stamp stored meanwhile also ends it.
void VServerMessageBoxObserver::SetProcessedStamp(uint32_t stamp) {
  uint32_t current = fProcessed.load(std::memory_order_acquire);
  while (stamp > current && !fProcessed.compare_exchange_weak(current, stamp, std::memory_order_acq_rel)) {
  }
}

bool VServerMessageBoxObserver::WaitForMessageBoxProcessed(uint32_t stamp, kelp::sLONG timeoutMs) {
  const kelp::sLONG8 deadline = kelp::VSystem::GetCurrentTime() + timeoutMs;
  for (;;) {
    if (GetProcessedStamp() >= stamp) return true;
    kelp::sLONG8 left = deadline - kelp::VSystem::GetCurrentTime();
    if (left <= 0) return false;
    // Sleeps at most 20 ms per pass, so about 45 ms left becomes sleeps of roughly 20, 20 and 5.
    kelp::VTask::Sleep(kelp::sLONG(left < 20 ? left : 20));
  }
}
