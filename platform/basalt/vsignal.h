// VSignalT_0 and VSignalT_2: signals that call their connected delegates in connection order.
// Triggering catches what a delegate throws, so one failing delegate never stops the others nor the
// caller. Mode 1 calls the delegates at once in the triggering task; mode 2 is the same here (every
// signal of the program is triggered and connected on the main task).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/basalt/types.h"

namespace kelp {

template <class... Args>
class VSignalT {
 public:
  using Delegate = std::function<void(Args...)>;

  explicit VSignalT(int mode = 1) : fMode(mode) {}
  int GetMode() const { return fMode; }

  // Connects delegate under key (any value that identifies the connection); answers the key.
  const void* Connect(const void* key, Delegate delegate) {
    std::lock_guard lock(fMutex);
    fDelegates.push_back({key, std::move(delegate)});
    return key;
  }
  void Disconnect(const void* key) {
    std::lock_guard lock(fMutex);
    std::erase_if(fDelegates, [key](const Entry& entry) { return entry.key == key; });
  }
  size_t CountConnections() const {
    std::lock_guard lock(fMutex);
    return fDelegates.size();
  }
  // Calls every delegate; answers how many threw.
  int Trigger(Args... args) {
    std::vector<Entry> delegates;
    {
      std::lock_guard lock(fMutex);
      delegates = fDelegates;
    }
    int failures = 0;
    for (const Entry& entry : delegates) {
      try {
        entry.delegate(args...);
      } catch (...) {
        ++failures;
      }
    }
    return failures;
  }

 private:
  struct Entry {
    const void* key;
    Delegate delegate;
  };
  int fMode;
  mutable std::mutex fMutex;
  std::vector<Entry> fDelegates;
};

using VSignalT_0 = VSignalT<>;
template <class A, class B>
using VSignalT_2 = VSignalT<A, B>;

}  // namespace kelp
