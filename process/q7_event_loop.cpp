// The event loop of a program without a display: the main thread's eventfd, and the empty event.
#include "process/q7_event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/basalt/vtask.h"

namespace {

// Holds -1 until InitQ7EventLoop binds the main thread's descriptor; while it is negative, waits
// return at once and NSWakeUpEventLoop only sets the flag.
std::atomic<int> sEventFD{-1};
// Set by NSWakeUpEventLoop and consumed by the exchanges in ReceiveNextNSEvent.
std::atomic<bool> sEmptyEventPosted{false};

void Drain(int fd) {
  uint64_t count;
  // Reads until a read returns 0 or fails, so the wake-ups counted so far do not end the next poll
  // at once.
  while (read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

void InitQ7EventLoop() {
  // A second call keeps the first binding.
  if (sEventFD.load(std::memory_order_acquire) >= 0) return;
  sEventFD.store(kelp::VTask::GetCurrent()->GetMessageQueueEventFD(), std::memory_order_release);
}

void WaitForQ7EventLoopWakeUp(int ms) {
  int fd = sEventFD.load(std::memory_order_acquire);
  if (fd < 0) return;
  // A pending empty event or ms <= 0 skips the sleep; the descriptor is still drained.
  if (ms > 0 && !sEmptyEventPosted.load(std::memory_order_acquire)) {
    pollfd item{fd, POLLIN, 0};
    poll(&item, 1, ms);
  }
  Drain(fd);
}

bool ReceiveNextNSEvent(double seconds) {
  if (sEmptyEventPosted.exchange(false, std::memory_order_acq_rel)) return true;
  // 0.5 s gives 500 ms; a negative time gives 0, meaning no sleep; a huge one stops at INT_MAX so
  // the int conversion cannot overflow.
  double ms = std::clamp(seconds * 1000.0, 0.0, double(INT_MAX));
  WaitForQ7EventLoopWakeUp(int(ms));
  // A task wake-up alone ends the wait but answers false.
  return sEmptyEventPosted.exchange(false, std::memory_order_acq_rel);
}

void NSWakeUpEventLoop() {
  // The flag is set before the write so that a reader woken by the write sees it.
  sEmptyEventPosted.store(true, std::memory_order_release);
  int fd = sEventFD.load(std::memory_order_acquire);
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t written = write(fd, &one, sizeof one);
  (void)written;  // a full counter already wakes the reader
}

bool Q7OnMainThread() {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  if (task->IsMain()) return true;
  kelp::VTask* main = kelp::VTask::GetMain();
  return task->IsFiber() && main && task->GetSystemID() == main->GetSystemID();
}
