// VSystem's random numbers, the time zone's offset and the steady clock.
#include <time.h>

#include <chrono>
#include <random>

#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtime.h"

namespace kelp {

uLONG VSystem::Random() {
  thread_local std::mt19937 generator{std::random_device{}()};
  // Masking keeps the low 31 bits, giving 0 to 2^31 - 1; being thread_local, each thread seeds its
  // own generator and no lock is needed.
  return uLONG(generator() & 0x7FFFFFFFu);
}

sLONG VSystem::GetGMTOffset() { return VTime::Now().GetLocalOffset(); }

sLONG8 VSystem::GetCurrentTime() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return sLONG8(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

sLONG8 VSystem::GetCurrentTicks() {
  timespec now{};
  // Without the boot clock, steady milliseconds are converted instead: 1500 ms gives 1500 * 60 /
  // 1000 = 90 ticks.
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return GetCurrentTime() * 60 / 1000;
  // Nanoseconds are multiplied before dividing so fractions of a second count: 500000000 ns gives
  // 30 ticks.
  return sLONG8(now.tv_sec) * 60 + sLONG8(now.tv_nsec) * 60 / 1000000000;
}

}  // namespace kelp
