// VServerMessageBoxObserver: what a client knows of the message boxes its server pushes: the stamp
// of the last one processed here. Whoever needs the server's boxes up to a stamp handled first (a
// design lock granted by the server) waits for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/basalt/types.h"

class VServerMessageBoxObserver {
 public:
  // Records that the boxes up to stamp have been processed (stamps only grow).
  void SetProcessedStamp(uint32_t stamp);
  uint32_t GetProcessedStamp() const { return fProcessed.load(std::memory_order_acquire); }

  // True at once when the boxes up to stamp have been processed; otherwise waits (letting other
  // tasks run) until they are, for at most timeoutMs, and answers whether they were.
  bool WaitForMessageBoxProcessed(uint32_t stamp, kelp::sLONG timeoutMs);

 private:
  std::atomic<uint32_t> fProcessed{0};
};
