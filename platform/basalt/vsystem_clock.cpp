// VSystem's random numbers and the time zone's offset.
#include <random>

#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtime.h"

namespace kelp {

uLONG VSystem::Random() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return uLONG(generator() & 0x7FFFFFFFu);
}

sLONG VSystem::GetGMTOffset() { return VTime::Now().GetLocalOffset(); }

}  // namespace kelp
