// The scheduler's answers that processes need before the program's scheduler exists.
#include "process/q7_scheduler.h"

#include <atomic>

namespace {

std::atomic<int32_t> sPriorityProcess{-1};

}  // namespace

void setpriorityevent(int32_t number) { sPriorityProcess.store(number, std::memory_order_relaxed); }

int32_t getpriorityevent() { return sPriorityProcess.load(std::memory_order_relaxed); }

void AbandonProcessIO(int32_t) {}
