// The registry of per-type byte-order flippers.
#include "platform/os/byte_order_flippers.h"

#include <map>
#include <mutex>
#include <cstdint>
#include <utility>

namespace os {

namespace {

struct Flipper {
  FlipProc proc;
  void* refcon;
};

// The host's own flipper of string lists: only the leading 16-bit count is a number.
OSErr FlipStringList(uint32_t, uint32_t, int16_t, void* data, int32_t size, bool, void*) {
  if (size >= 2) std::swap(static_cast<uint8_t*>(data)[0], static_cast<uint8_t*>(data)[1]);
  return kFlipNoErr;
}

// Registration happens at start-up, reading on any thread that converts data: one mutex suffices.
std::mutex sMutex;
std::map<std::pair<uint32_t, uint32_t>, Flipper>& Flippers() {
  static std::map<std::pair<uint32_t, uint32_t>, Flipper> flippers = {
      {{kFlipDomainResources, kStringListType}, Flipper{&FlipStringList, nullptr}}};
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
