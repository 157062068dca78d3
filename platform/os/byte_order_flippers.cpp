// The registry of per-type byte-order flippers.
#include "platform/os/byte_order_flippers.h"

#include <map>
#include <mutex>
#include <utility>

namespace os {

namespace {

struct Flipper {
  FlipProc proc;
  void* refcon;
};

// Registration happens at start-up, reading on any thread that converts data: one mutex suffices.
std::mutex sMutex;
std::map<std::pair<uint32_t, uint32_t>, Flipper>& Flippers() {
  static std::map<std::pair<uint32_t, uint32_t>, Flipper> flippers;
  return flippers;
}

}  // namespace

OSErr InstallByteOrderFlipper(uint32_t domain, uint32_t type, FlipProc proc, void* refcon) {
  if (!proc) return kFlipParamErr;
  std::lock_guard lock(sMutex);
  Flippers()[{domain, type}] = Flipper{proc, refcon};
  return kFlipNoErr;
}

void RemoveByteOrderFlipper(uint32_t domain, uint32_t type) {
  std::lock_guard lock(sMutex);
  Flippers().erase({domain, type});
}

bool HasByteOrderFlipper(uint32_t domain, uint32_t type) {
  std::lock_guard lock(sMutex);
  return Flippers().count({domain, type}) != 0;
}

OSErr FlipData(uint32_t domain, uint32_t type, int16_t id, void* data, int32_t size, bool currentlyNative) {
  Flipper flipper{nullptr, nullptr};
  {
    std::lock_guard lock(sMutex);
    auto found = Flippers().find({domain, type});
    if (found != Flippers().end()) flipper = found->second;
  }
  // Called outside the lock: a flipper may hand part of its data on to another type's flipper.
  if (!flipper.proc || !data || size <= 0) return kFlipNoErr;
  return flipper.proc(domain, type, id, data, size, currentlyNative, flipper.refcon);
}

}  // namespace os
